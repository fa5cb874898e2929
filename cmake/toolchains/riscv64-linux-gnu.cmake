# SPDX-License-Identifier: MIT
#
# Cross build for Debian's riscv64 (64-bit RISC-V)
# on a Debian host; the rest is cmake/toolchains/debian-cross.cmake. The names are those of
# scripts/lib/buildinfo.py's table of architectures.
#
#   cmake -S . -B build/riscv64 --toolchain cmake/toolchains/riscv64-linux-gnu.cmake
set(NETPROBE_CROSS_TRIPLET riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(NETPROBE_CROSS_QEMU riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
