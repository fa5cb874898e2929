# SPDX-License-Identifier: MIT
#
# Cross build for Debian's s390x (IBM Z, 64-bit, big-endian)
# on a Debian host; the rest is cmake/toolchains/debian-cross.cmake. The names are those of
# scripts/lib/buildinfo.py's table of architectures.
#
#   cmake -S . -B build/s390x --toolchain cmake/toolchains/s390x-linux-gnu.cmake
set(NETPROBE_CROSS_TRIPLET s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(NETPROBE_CROSS_QEMU s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
