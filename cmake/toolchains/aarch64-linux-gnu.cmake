# SPDX-License-Identifier: MIT
#
# Cross build for 64-bit ARM Linux (Debian's arm64) on a Debian x86-64 host,
# with Debian's multiarch packages: crossbuild-essential-arm64 for the
# compilers, and the :arm64 -dev packages, whose headers share /usr/include
# and whose libraries and .pc files sit in /usr/lib/aarch64-linux-gnu.
# scripts/build-arm64 installs all of it.
#
#   cmake -S . -B build/arm64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
#
# Test programs run under qemu-user (qemu-aarch64-static), which CTest and
# gtest_discover_tests put in front of them (CMAKE_CROSSCOMPILING_EMULATOR).
# No binfmt registration is needed. The arm64 dynamic loader and libraries
# are the multiarch ones installed on this host, so the emulator's prefix is
# the host's root; a static binary needs none.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(NETPROBE_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${NETPROBE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NETPROBE_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${NETPROBE_CROSS_TRIPLET})

# Libraries and packages of the target only; programs of the host. The
# multiarch layout keeps both under /usr, so the root is "/" and the
# architecture's subdirectory (CMAKE_LIBRARY_ARCHITECTURE) tells them apart:
# an x86-64 library is never searched for.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the target's .pc files, never the host's; a prefix given
# in CMAKE_PREFIX_PATH (the static libcurl's) is still searched first.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${NETPROBE_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

find_program(NETPROBE_QEMU qemu-aarch64-static)
if(NETPROBE_QEMU)
  # Cached, so that scripts reading CMakeCache.txt (scripts/check-package)
  # find it too.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${NETPROBE_QEMU};-L;/" CACHE STRING "Runs the target's programs")
endif()
