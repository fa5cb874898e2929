# SPDX-License-Identifier: MIT
#
# Cross build for Debian's ppc64el (64-bit POWER, little-endian)
# on a Debian host; the rest is cmake/toolchains/debian-cross.cmake. The names are those of
# scripts/lib/buildinfo.py's table of architectures.
#
#   cmake -S . -B build/ppc64el --toolchain cmake/toolchains/powerpc64le-linux-gnu.cmake
set(NETPROBE_CROSS_TRIPLET powerpc64le-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(NETPROBE_CROSS_QEMU ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
