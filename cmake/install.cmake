# Installation layout and the .deb: programs, an example configuration and
# one systemd unit per daemon.
include(GNUInstallDirs)
install(FILES ${PROJECT_SOURCE_DIR}/configs/config.example.yaml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/stc-pbx)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/bridgewatch.service
        DESTINATION lib/systemd/system)
if(NOT BRIDGEWATCH_ONLY)
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/gateway.service
          DESTINATION lib/systemd/system)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME stc-pbx-daemons)
set(CPACK_PACKAGE_CONTACT "station integration team <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gateway and bridgewatch daemons between the STC and the PBX")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/deploy/postinst)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
