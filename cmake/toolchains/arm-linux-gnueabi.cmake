# SPDX-License-Identifier: MIT
#
# Cross build for Debian's armel (32-bit ARM, ARMv5 EABI, software floating point)
# on a Debian host; the rest is cmake/toolchains/debian-cross.cmake. The names are those of
# scripts/lib/buildinfo.py's table of architectures.
#
#   cmake -S . -B build/armel --toolchain cmake/toolchains/arm-linux-gnueabi.cmake
set(NETPROBE_CROSS_TRIPLET arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(NETPROBE_CROSS_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
