# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by packaging/make-image and tests/packaging/check-image: the size
# limits of the static build's image, by the Debian release that builds it
# and the architecture it is for.

# image_limits RELEASE MACHINE (debian12 x86_64: a build's build_release and
# build_machine, scripts/lib/buildinfo.sh): sets image_max, the image's size
# uncompressed, and layer_gz_max, the size of its one layer compressed as a
# registry stores it and a pull downloads it (bytes), of an image built on
# that release for that machine. Fails for any other. Debian
# 12's x86_64 and aarch64 limits are the project's, 6 MB and 3 MB. The
# others sit just above what their builds measured, so that growth is
# noticed: Debian 13's, whose layer cannot be brought to 3 MB (see below),
# and Debian 12's armv5tel, ppc64le and s390x, built for tests only
# (scripts/build-arches --release debian12; ppc64le's fixed-width 64-bit
# code makes its binary the largest):
#
#   built on    for       image      layer, gzip
#   Debian 12   x86_64    5.89 MB    2.64 MB
#   Debian 12   aarch64   5.91 MB    2.52 MB
#   Debian 12   armv5tel  4.57 MB    2.22 MB
#   Debian 12   ppc64le   7.10 MB    2.84 MB
#   Debian 12   s390x     5.93 MB    2.37 MB
#   Debian 13   x86_64    8.66 MB    3.50 MB
#   Debian 13   aarch64   8.36 MB    3.88 MB
#   Debian 13   armv7l    4.86 MB    2.74 MB
#   Debian 13   riscv64   7.18 MB    3.40 MB
#
# (Debian 13's armv5tel, ppc64le and s390x are not built: the archive lists
# their libc6 but does not serve it, so scripts/build-cross stops. Their
# rows wait for a build that measures them: without one, packaging/make-image
# refuses the image.) The armv7l and armv5tel binaries are static at a
# fixed address, since glibc has no static-pie for 32-bit ARM
# (src/CMakeLists.txt).
#
# The Debian 12 aarch64 image is near its 6 MB: its static-pie binary
# keeps 0.5 MB of RELA relocations, which Debian 12's linker cannot pack
# as DT_RELR for arm64 as it does for x86-64.
#
# A Debian 13 binary is about 3 MB larger than a Debian 12 one, nearly all of
# it Debian's own static OpenSSL 3.5, which libssl pulls in whole: its QUIC
# stack (0.24 MB), zstd for certificate compression (libzstd, 0.70 MB, with
# its compressor and its legacy decoders), AES-GCM for AVX-512 (0.76 MB, on
# x86-64), and the post-quantum algorithms of its default provider. None of
# it can be left out of a link against Debian's archives; only an OpenSSL
# built from source without QUIC and zstd could, and even that would leave
# the layer above 3 MB.
# shellcheck disable=SC2034 # image_max and layer_gz_max are the caller's
image_limits() {
  case $1/$2 in
    debian12/x86_64) image_max=6000000 layer_gz_max=3000000 ;;
    debian12/aarch64) image_max=6000000 layer_gz_max=3000000 ;;
    debian12/armv5tel) image_max=4700000 layer_gz_max=2300000 ;;
    debian12/ppc64le) image_max=7300000 layer_gz_max=2950000 ;;
    debian12/s390x) image_max=6000000 layer_gz_max=2450000 ;;
    debian13/x86_64) image_max=9000000 layer_gz_max=3600000 ;;
    debian13/aarch64) image_max=9000000 layer_gz_max=3900000 ;;
    debian13/armv7l) image_max=5200000 layer_gz_max=2850000 ;;
    debian13/riscv64) image_max=7500000 layer_gz_max=3500000 ;;
    *) return 1 ;;
  esac
}

# image_layer ARCHIVE: the name of a docker-archive's one layer in it;
# fails where its manifest names none.
image_layer() {
  local layer
  layer=$(tar -xOf "$1" manifest.json | sed -n 's/.*"Layers":\["\([^"]*\)"\].*/\1/p')
  [ -n "$layer" ] || return 1
  echo "$layer"
}

# layer_gz_size ARCHIVE: the size of a docker-archive's one layer after
# gzip at its default level, as podman and docker compress a layer to push.
layer_gz_size() {
  local layer
  layer=$(image_layer "$1") || return 1
  tar -xOf "$1" "$layer" | gzip -6n | wc -c
}
