# Installed layout and Debian packages (cpack): programs, "config" and the
# application in <prefix>/bin, the data directory <prefix>/data beside it, and
# a service that starts the supervisor at boot.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/config ${CMAKE_SOURCE_DIR}/examples/app/init.lua
        DESTINATION bin)
install(DIRECTORY DESTINATION data)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vireo-watchdog.service
        DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vireo.init ${CMAKE_SOURCE_DIR}/packaging/vireo-watchdog.service
        DESTINATION /usr/share/doc/vireo/examples)

if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  set(deb_arch armhf)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vireo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/vireo)
set(CPACK_PACKAGE_CONTACT "vireo developers <dev@vireo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "On-device DPI and device-operations agent (daemon and supervisor)")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Runtime libraries of Debian 12, the same names on every architecture. Lua,
# its libraries and mbed TLS are linked in unless VIREO_STATIC_LIBS is off;
# libpcap is opened only when the application captures, so it is
# recommended, not required.
set(deb_depends "libcjson1, zlib1g, tar, psmisc, ipset, iptables")
if(NOT VIREO_STATIC_LIBS)
  string(PREPEND deb_depends "liblua5.3-0, lua-cjson, lua-socket, lua-filesystem, libmbedtls14, libmbedcrypto7, libmbedx509-1, ")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${deb_depends}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpcap0.8")
# The operator's files are conffiles (an upgrade keeps a changed "config" and
# application); the maintainer scripts enable and start the service on
# install (the procd script where there is no systemd) and stop it on removal.
set(deb_control ${CMAKE_SOURCE_DIR}/packaging/deb)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${deb_control}/conffiles;${deb_control}/postinst;${deb_control}/prerm;${deb_control}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
