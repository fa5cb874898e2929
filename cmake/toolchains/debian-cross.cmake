# SPDX-License-Identifier: MIT
#
# The body shared by the cross toolchain files, one per Debian architecture
# (cmake/toolchains/<triplet>.cmake): a cross build for Linux on a Debian
# host, with Debian's multiarch packages: crossbuild-essential-<arch> for the
# compilers, and the :<arch> -dev packages, whose headers share /usr/include
# and whose libraries and .pc files sit in /usr/lib/<triplet>.
# scripts/build-cross installs all of it.
#
# The including file sets, before it includes this one:
#   NETPROBE_CROSS_TRIPLET   the GNU multiarch triplet (aarch64-linux-gnu)
#   CMAKE_SYSTEM_PROCESSOR   uname -m on the target (aarch64)
#   NETPROBE_CROSS_QEMU      qemu-user's name for it (qemu-<name>-static)
# each as scripts/lib/buildinfo.py's table of architectures has it.
#
# Test programs run under qemu-user (qemu-<name>-static), which CTest and
# gtest_discover_tests put in front of them (CMAKE_CROSSCOMPILING_EMULATOR).
# No binfmt registration is needed. The target's dynamic loader and libraries
# are the multiarch ones installed on this host, so the emulator's prefix is
# the host's root; a static binary needs none.
if(NOT NETPROBE_CROSS_TRIPLET OR NOT CMAKE_SYSTEM_PROCESSOR OR NOT NETPROBE_CROSS_QEMU)
  message(FATAL_ERROR "cmake/toolchains/debian-cross.cmake: the including toolchain file sets "
          "NETPROBE_CROSS_TRIPLET, CMAKE_SYSTEM_PROCESSOR and NETPROBE_CROSS_QEMU")
endif()
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${NETPROBE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NETPROBE_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${NETPROBE_CROSS_TRIPLET})

# Libraries and packages of the target only; programs of the host. The
# multiarch layout keeps both under /usr, so the root is "/" and the
# architecture's subdirectory (CMAKE_LIBRARY_ARCHITECTURE) tells them apart:
# a library of the host's architecture is never searched for.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the target's .pc files, never the host's; a prefix given
# in CMAKE_PREFIX_PATH (the static libcurl's) is still searched first.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${NETPROBE_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

find_program(NETPROBE_QEMU qemu-${NETPROBE_CROSS_QEMU}-static)
if(NETPROBE_QEMU)
  # Cached, so that scripts reading CMakeCache.txt (scripts/check-package,
  # tests/packaging/check-tarball) find it too.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${NETPROBE_QEMU};-L;/" CACHE STRING "Runs the target's programs")
endif()
