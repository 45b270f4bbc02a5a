# Installation layout and the .deb: both programs (installed by their own
# folders), an example configuration, one systemd unit per daemon, the
# README, and the STC simulator for checking the links on site.
#
#   <prefix>/bin/gateway, <prefix>/bin/bridgewatch
#   <prefix>/libexec/stc-pbx/stcsim
#   <prefix>/share/stc-pbx/config.example.yaml
#   <prefix>/share/doc/stc-pbx-daemons/README.md
#   <prefix>/lib/systemd/system/gateway.service, bridgewatch.service
#
# The working directories /var/lib/stc-pbx/<daemon> (configs/, logs/) and the
# stcpbx user are made by the package's postinst.
include(GNUInstallDirs)

set(STC_PBX_DAEMONS bridgewatch)
if(NOT BRIDGEWATCH_ONLY)
  list(PREPEND STC_PBX_DAEMONS gateway)
endif()

install(TARGETS stcsim RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/stc-pbx)
install(FILES ${PROJECT_SOURCE_DIR}/configs/config.example.yaml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/stc-pbx)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/stc-pbx-daemons)

# The units name the programs by their installed path, which is known only
# when installing (cpack installs under /usr whatever the build's prefix),
# so they are written then.
foreach(daemon ${STC_PBX_DAEMONS})
  install(CODE "
    set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    set(BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/doc/stc-pbx-daemons\")
    set(STATEDIR /var/lib/stc-pbx)
    message(STATUS \"Installing: \${unit_dir}/${daemon}.service\")
    configure_file(\"${PROJECT_SOURCE_DIR}/deploy/systemd/${daemon}.service.in\"
                   \"\${unit_dir}/${daemon}.service\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit_dir}/${daemon}.service\")
  ")
endforeach()

# The two packages hold the same bridgewatch files.
if(BRIDGEWATCH_ONLY)
  set(CPACK_PACKAGE_NAME stc-pbx-bridgewatch)
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS stc-pbx-daemons)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bridgewatch daemon: PBX bridge registry and STC console link")
else()
  set(CPACK_PACKAGE_NAME stc-pbx-daemons)
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS stc-pbx-bridgewatch)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gateway and bridgewatch daemons between the STC and the PBX")
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT "station integration team <root@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst makes the system user with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/postinst ${PROJECT_SOURCE_DIR}/deploy/prerm
    ${PROJECT_SOURCE_DIR}/deploy/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
