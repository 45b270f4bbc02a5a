# Installation layout and the .deb: both programs (installed by their own
# folders), each daemon's configuration, an example configuration, one
# systemd unit per daemon, the manual pages (docs/man), the README, the
# copyright file and changelog, and the STC simulator
# for checking the links on site.
#
#   <prefix>/bin/gateway, <prefix>/bin/bridgewatch
#   <prefix>/libexec/stc-pbx/stcsim
#   /etc/stc-pbx/gateway.yaml, /etc/stc-pbx/bridgewatch.yaml (conffiles)
#   <prefix>/share/stc-pbx/config.example.yaml
#   <prefix>/share/stc-pbx/prometheus/stcpbx-rules.yml, runbook.md
#   <prefix>/share/stc-pbx/grafana/stcpbx.json (the dashboard)
#   <prefix>/share/doc/<package>/README.md, copyright, changelog.gz
#   <prefix>/share/man/man8/gateway.8.gz, bridgewatch.8.gz, man1/stcsim.1.gz
#   <prefix>/lib/systemd/system/gateway.service, bridgewatch.service
#
# The package's postinst makes the stcpbx user, each daemon's working
# directory /var/lib/stc-pbx/<daemon> (configs/config.yaml, a link to the
# daemon's file in /etc/stc-pbx) and its log folder /var/log/stc-pbx/<daemon>.
include(GNUInstallDirs)

set(STC_PBX_DAEMONS bridgewatch)
if(NOT BRIDGEWATCH_ONLY)
  list(PREPEND STC_PBX_DAEMONS gateway)
endif()

# The two packages hold the same bridgewatch files.
if(BRIDGEWATCH_ONLY)
  set(CPACK_PACKAGE_NAME stc-pbx-bridgewatch)
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS stc-pbx-daemons)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PBX bridge registry and STC console link daemon")
  set(CPACK_PACKAGE_DESCRIPTION "\
bridgewatch keeps a live registry of the basic bridges of an Asterisk PBX,
reached over its manager interface (AMI), logs a few of its events, and runs
a console link to a local STC endpoint.

The package also holds the STC simulator stcsim for checking that link on
site. It is the i386 build of the bridgewatch that stc-pbx-daemons holds.")
else()
  set(CPACK_PACKAGE_NAME stc-pbx-daemons)
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS stc-pbx-bridgewatch)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gateway and bridgewatch daemons between the STC and the PBX")
  set(CPACK_PACKAGE_DESCRIPTION "\
gateway carries the commands of the STC, a train-side controller speaking a
binary framed protocol over TCP, to an Asterisk PBX reached over its manager
interface (AMI): announcements played to the PACU group, alarm intercom calls
redirected, hung up or listened in on. It reports the call state of the alarm
intercom units back to the STC and keeps per-extension state in a MySQL
table.

bridgewatch keeps a live registry of the PBX's basic bridges and runs a
console link to a local STC endpoint.

The package also holds the STC simulator stcsim for checking both links on
site.")
endif()
set(STC_PBX_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})

install(TARGETS stcsim RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/stc-pbx)
install(FILES ${PROJECT_SOURCE_DIR}/configs/config.example.yaml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/stc-pbx)
install(FILES ${PROJECT_SOURCE_DIR}/configs/manager.conf.example
        DESTINATION ${CMAKE_INSTALL_DATADIR}/stc-pbx)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/prometheus/stcpbx-rules.yml
              ${PROJECT_SOURCE_DIR}/deploy/prometheus/runbook.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/stc-pbx/prometheus)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/grafana/stcpbx.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/stc-pbx/grafana)

# Each daemon's configuration, a conffile: the example with the daemon's own
# log folder, less the keys the daemon does not read. postinst makes it
# mode 0640, group stcpbx, for the secrets put in it; as shipped it holds
# none.
file(READ ${PROJECT_SOURCE_DIR}/configs/config.example.yaml example_config)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/configs/config.example.yaml)
set(conffiles "")
foreach(daemon ${STC_PBX_DAEMONS})
  set(text "${example_config}")
  string(REPLACE "# Copy to configs/config.yaml in the daemon's working directory.\n"
         "# ${daemon}'s configuration; /var/lib/stc-pbx/${daemon}/configs/config.yaml\n# links here. See ${daemon}(8).\n"
         text "${text}")
  string(REPLACE "logs/" "/var/log/stc-pbx/${daemon}/" text "${text}")
  if(daemon STREQUAL "bridgewatch")
    string(REPLACE "127.0.0.1:9464" "127.0.0.1:9465" text "${text}")
    string(REGEX REPLACE "\nmysqlDB[A-Za-z]*:[^\n]*" "" text "${text}")
    string(REGEX REPLACE "\n# gateway only:[^\n]*\n#[^\n]*\n# stcReconnectSeconds:[^\n]*" "" text "${text}")
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/etc/${daemon}.yaml CONTENT "${text}")
  install(FILES ${PROJECT_BINARY_DIR}/etc/${daemon}.yaml DESTINATION /etc/stc-pbx)
  string(APPEND conffiles "/etc/stc-pbx/${daemon}.yaml\n")
endforeach()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/deploy/conffiles CONTENT "${conffiles}")
list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deploy/conffiles)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/deploy/copyright
        DESTINATION ${STC_PBX_DOCDIR})

# The changelog is Debian's, kept by hand; its newest entry names the
# project's version.
file(STRINGS ${PROJECT_SOURCE_DIR}/deploy/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^stc-pbx-daemons \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "deploy/changelog: the newest entry is not version ${PROJECT_VERSION}")
endif()
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
  COMMAND sh -c "gzip -9n <\"$0\" >\"$1\"" ${PROJECT_SOURCE_DIR}/deploy/changelog
          ${PROJECT_BINARY_DIR}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/deploy/changelog
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${STC_PBX_DOCDIR})

# The units name the programs by their installed path, which is known only
# when installing (cpack installs under /usr whatever the build's prefix),
# so they are written then.
# The units' system call filter lets through the programs' own
# architecture: the i386 package may run on an x86-64 kernel.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(STC_PBX_SYSCALL_ARCHITECTURES x86)
else()
  set(STC_PBX_SYSCALL_ARCHITECTURES native)
endif()
foreach(daemon ${STC_PBX_DAEMONS})
  install(CODE "
    set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    set(BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${STC_PBX_DOCDIR}\")
    set(STATEDIR /var/lib/stc-pbx)
    set(SYSCALL_ARCHITECTURES \"${STC_PBX_SYSCALL_ARCHITECTURES}\")
    message(STATUS \"Installing: \${unit_dir}/${daemon}.service\")
    configure_file(\"${PROJECT_SOURCE_DIR}/deploy/systemd/${daemon}.service.in\"
                   \"\${unit_dir}/${daemon}.service\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit_dir}/${daemon}.service\")
  ")
endforeach()

# A pair of servers (gateway's package only): the FIFO reader and its unit,
# the target of the active node, and beside the keepalived example the
# drop-ins and the Pacemaker configuration to copy into place. Nothing of it
# is enabled: a single server runs as before.
if(NOT BRIDGEWATCH_ONLY)
  install(TARGETS stcpbx-ha RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/stc-pbx)
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/ha/keepalived.conf
                ${PROJECT_SOURCE_DIR}/deploy/ha/pacemaker-cib.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/stc-pbx/ha)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/deploy/ha/stc-reachable
          DESTINATION ${CMAKE_INSTALL_DATADIR}/stc-pbx/ha)
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/ha/systemd/gateway-pair.conf
                ${PROJECT_SOURCE_DIR}/deploy/ha/systemd/bridgewatch-pair.conf
                ${PROJECT_SOURCE_DIR}/deploy/ha/systemd/keepalived-pair.conf
          DESTINATION ${CMAKE_INSTALL_DATADIR}/stc-pbx/ha/systemd)
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/ha/systemd/stcpbx-active.target
          DESTINATION lib/systemd/system)
  install(CODE "
    set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    set(LIBEXECDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/stc-pbx\")
    set(DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${STC_PBX_DOCDIR}\")
    message(STATUS \"Installing: \${unit_dir}/stcpbx-ha.service\")
    configure_file(\"${PROJECT_SOURCE_DIR}/deploy/ha/systemd/stcpbx-ha.service.in\"
                   \"\${unit_dir}/stcpbx-ha.service\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit_dir}/stcpbx-ha.service\")
  ")
endif()

# The maintainer scripts act on this package's daemons and units only.
list(JOIN STC_PBX_DAEMONS " " STC_PBX_DAEMONS)
string(REGEX REPLACE "([a-z]+)" "\\1.service" STC_PBX_UNITS "${STC_PBX_DAEMONS}")
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/deploy/${script} ${PROJECT_BINARY_DIR}/deploy/${script}
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deploy/${script})
endforeach()

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()
# Where the packages come from; a site's own builds set their own contact.
set(STC_PBX_MAINTAINER "Station integration team <stc-pbx@example.org>"
    CACHE STRING "Maintainer field of the .deb packages")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT "${STC_PBX_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst makes the system user with adduser; the maintainer scripts handle
# the units with deb-systemd-helper.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.52)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The package's time stamps are the commit's unless SOURCE_DATE_EPOCH is set:
# one commit, one .deb, byte for byte.
configure_file(${PROJECT_SOURCE_DIR}/cmake/cpack_project.cmake.in
               ${PROJECT_BINARY_DIR}/cpack_project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack_project.cmake)
include(CPack)
