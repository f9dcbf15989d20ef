# Every dependency comes from Debian packages (scripts/deps installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.3)
pkg_check_modules(LUA_CJSON REQUIRED IMPORTED_TARGET lua5.3-cjson)
pkg_check_modules(LUA_SOCKET REQUIRED IMPORTED_TARGET lua5.3-socket)
pkg_check_modules(LUA_SOCKET_UNIX REQUIRED IMPORTED_TARGET lua5.3-socket-unix)
pkg_check_modules(LUA_MIME REQUIRED IMPORTED_TARGET lua5.3-mime)
pkg_check_modules(LUA_LFS REQUIRED IMPORTED_TARGET lua5.3-filesystem)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(PCAP REQUIRED IMPORTED_TARGET libpcap)

find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
add_library(vireo_mbedtls INTERFACE)
target_link_libraries(vireo_mbedtls INTERFACE ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB})
# The crypto part alone (digests, keys, signatures), for what needs no TLS.
add_library(vireo_mbedcrypto INTERFACE)
target_link_libraries(vireo_mbedcrypto INTERFACE ${MBEDCRYPTO_LIB})

add_library(vireo_lua_libs INTERFACE)
target_link_libraries(vireo_lua_libs INTERFACE
  PkgConfig::LUA_CJSON PkgConfig::LUA_SOCKET PkgConfig::LUA_SOCKET_UNIX
  PkgConfig::LUA_MIME PkgConfig::LUA_LFS PkgConfig::LUA)
