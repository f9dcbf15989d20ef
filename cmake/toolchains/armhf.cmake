# Cross build for the devices: 32-bit ARM (hard float) with Debian's cross
# toolchain and the armhf builds of every dependency (multiarch).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(triple arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})
set(PKG_CONFIG_EXECUTABLE ${triple}-pkg-config CACHE FILEPATH "")

# Headers and libraries of the target come from the multiarch directories;
# programs (protoc, python3) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${triple} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Test programs run under user-mode emulation. No -L: the programs load the
# multiarch armhf libraries through /lib/ld-linux-armhf.so.3, as they do when
# started through binfmt_misc (mixing in the cross toolchain's own libc copy
# makes forked children crash).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm)

# GCC notes on every std::vector iterator passed by value that its calling
# convention changed in GCC 7.1; everything here is built by one compiler,
# so the notes only bury real warnings in the log.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
