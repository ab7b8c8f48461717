# SPDX-License-Identifier: MIT
# Cross-building for 64-bit Arm Linux (glibc) on Debian, with the arm64
# development packages installed through multiarch:
#   dpkg --add-architecture arm64 && apt-get update
#   apt-get install g++-aarch64-linux-gnu libglib2.0-dev:arm64 pkgconf:arm64
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ZUPACKAGE_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${ZUPACKAGE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZUPACKAGE_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZUPACKAGE_TRIPLET})

# Debian's cross pkg-config reads only the arm64 .pc files, never the host's.
set(PKG_CONFIG_EXECUTABLE ${ZUPACKAGE_TRIPLET}-pkg-config)

# Libraries, headers and packages come from the arm64 multiarch directories
# (and the cross toolchain's own), programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ZUPACKAGE_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Target programs run under user-mode emulation, for tests and discovery.
# They find their loader and libraries in the multiarch directories, where
# libglib2.0-dev:arm64 puts libc6:arm64.  The cross toolchain's own copy
# (/usr/aarch64-linux-gnu) is the fallback only: under Debian 12's qemu, a
# program that runs on it hangs in fork() and pthread_create().
find_program(ZUPACKAGE_QEMU qemu-aarch64)
if(ZUPACKAGE_QEMU)
    if(EXISTS /lib/ld-linux-aarch64.so.1)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${ZUPACKAGE_QEMU})
    else()
        set(CMAKE_CROSSCOMPILING_EMULATOR ${ZUPACKAGE_QEMU} -L /usr/${ZUPACKAGE_TRIPLET})
    endif()
endif()
