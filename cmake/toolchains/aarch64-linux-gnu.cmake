# SPDX-License-Identifier: MIT
#
# Cross build for Debian's arm64 (64-bit ARM)
# on a Debian host; the rest is cmake/toolchains/debian-cross.cmake. The names are those of
# scripts/lib/buildinfo.py's table of architectures.
#
#   cmake -S . -B build/arm64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
set(NETPROBE_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(NETPROBE_CROSS_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
