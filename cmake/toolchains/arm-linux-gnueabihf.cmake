# SPDX-License-Identifier: MIT
#
# Cross build for Debian's armhf (32-bit ARM, ARMv7, hardware floating point)
# on a Debian host; the rest is cmake/toolchains/debian-cross.cmake. The names are those of
# scripts/lib/buildinfo.py's table of architectures.
#
#   cmake -S . -B build/armhf --toolchain cmake/toolchains/arm-linux-gnueabihf.cmake
set(NETPROBE_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(NETPROBE_CROSS_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
