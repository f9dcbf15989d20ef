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

# Lua, its Debian libraries and mbed TLS come from Debian's static archives by
# default: linked into the programs, with only the code they use, they cost a
# device neither the whole shared libraries (files in flash, pages of
# relocated data in every process) nor the time to load and relocate each one
# at every start, which a short CLI_client run feels most. The shared
# libraries of the same packages remain the floors' in bench/.
option(VIREO_STATIC_LIBS "Link Lua, its libraries and mbed TLS statically" ON)

add_library(vireo_lua_libs_shared INTERFACE)
target_link_libraries(vireo_lua_libs_shared INTERFACE
  PkgConfig::LUA_CJSON PkgConfig::LUA_SOCKET PkgConfig::LUA_SOCKET_UNIX
  PkgConfig::LUA_MIME PkgConfig::LUA_LFS PkgConfig::LUA)

if(VIREO_STATIC_LIBS)
  set(lib_kind STATIC)
  set(suffix .a)
else()
  set(lib_kind SHARED)
  set(suffix ${CMAKE_SHARED_LIBRARY_SUFFIX})
endif()
foreach(name mbedtls mbedx509 mbedcrypto lua5.3 lua5.3-cjson lua5.3-socket lua5.3-socket-unix
        lua5.3-mime lua5.3-filesystem)
  string(MAKE_C_IDENTIFIER ${name} id)
  string(TOUPPER ${id} id)
  find_library(VIREO_${id}_${lib_kind} lib${name}${suffix} REQUIRED)
  set(${id}_LIB ${VIREO_${id}_${lib_kind}})
endforeach()

add_library(vireo_mbedtls INTERFACE)
target_link_libraries(vireo_mbedtls INTERFACE ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB})
# The crypto part alone (digests, keys, signatures), for what needs no TLS.
add_library(vireo_mbedcrypto INTERFACE)
target_link_libraries(vireo_mbedcrypto INTERFACE ${MBEDCRYPTO_LIB})

add_library(vireo_lua_libs INTERFACE)
target_include_directories(vireo_lua_libs INTERFACE ${LUA_INCLUDE_DIRS})
target_link_libraries(vireo_lua_libs INTERFACE
  ${LUA5_3_CJSON_LIB} ${LUA5_3_SOCKET_UNIX_LIB} ${LUA5_3_SOCKET_LIB} ${LUA5_3_MIME_LIB}
  ${LUA5_3_FILESYSTEM_LIB} ${LUA5_3_LIB} m ${CMAKE_DL_LIBS})
