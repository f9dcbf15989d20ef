# Compiler settings shared by every target.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

find_program(VIREO_CCACHE ccache)
if(VIREO_CCACHE)
  # Paths relative to the source tree let several checkouts share the cache.
  set(CMAKE_C_COMPILER_LAUNCHER env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} ${VIREO_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} ${VIREO_CCACHE})
endif()

add_compile_options(-Wall -Wextra)
# 64-bit file offsets and directory cookies on 32-bit targets too: without
# them readdir fails with EOVERFLOW on large file systems.
add_compile_definitions(_FILE_OFFSET_BITS=64)
if(VIREO_WERROR)
  add_compile_options(-Werror)
endif()
if(VIREO_FUZZ)
  # Every library is instrumented for coverage; only the fuzz targets link
  # libFuzzer's main (fuzz/CMakeLists.txt).
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VIREO_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  set(VIREO_SANITIZE address,undefined)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(VIREO_SANITIZE)
  add_compile_options(-fsanitize=${VIREO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VIREO_SANITIZE})
endif()

# The build tree mirrors the installed layout: programs and "config" in one
# directory, "../data/" beside it.
set(VIREO_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${VIREO_BIN_DIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${VIREO_BIN_DIR})
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/data)
# The daemon and its stand-in library live side by side on the device.
set(CMAKE_BUILD_RPATH "$ORIGIN")
set(CMAKE_INSTALL_RPATH "$ORIGIN")

# What goes onto a device is linked small: unused functions and data dropped
# (every object is compiled into sections of its own for that), shared
# libraries recorded only when used, and the C++ runtime linked in (no
# library of the process needs the shared one), without what the linked-in
# libraries carry only for their own tests or messages (link_trims.cpp).
# Sanitizer builds keep the shared runtime their interceptors expect.
add_compile_options(-ffunction-sections -fdata-sections)
# Packed relative relocations where the linker has them (not for 32-bit ARM
# in binutils 2.40, which ignores the option with a warning).
include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:--fatal-warnings,-z,pack-relative-relocs" VIREO_HAVE_PACKED_RELOCS)
function(vireo_device_binary target)
  target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,--as-needed)
  if(VIREO_HAVE_PACKED_RELOCS)
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
  if(NOT VIREO_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
                        -Wl,--wrap=__cxa_demangle)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/link_trims.cpp)
  endif()
  # A shared library exports only its own interface: the archives' symbols
  # stay hidden, so what it does not use of them can be dropped.
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  endif()
endfunction()
