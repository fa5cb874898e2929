# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by packaging/make-image and tests/packaging/check-image: the size
# limits of the static build's image, by the Debian release that builds it.

# image_limits: sets image_max, the image's size uncompressed, and
# layer_gz_max, the size of its one layer compressed as a registry stores it
# and a pull downloads it (bytes), for the release named in /etc/os-release.
# Fails for any other release. Each cap sits just above what the release's
# build measured, so that growth is noticed:
#  - Debian 12: 5.74 MB and 2.58 MB measured.
#  - Debian 13: 8.66 MB and 3.50 MB measured. The binary is 2.9 MB larger
#    than Debian 12's, nearly all of it Debian's own static OpenSSL 3.5,
#    which libssl pulls in whole: its QUIC stack (0.24 MB), zstd for
#    certificate compression (libzstd, 0.70 MB, with its compressor and
#    its legacy decoders), AES-GCM for AVX-512 (0.76 MB), and the
#    post-quantum algorithms of its default provider. None of it can be
#    left out of a link against Debian's archives; only an OpenSSL built
#    from source without QUIC and zstd could.
# shellcheck disable=SC2034 # image_max and layer_gz_max are the caller's
image_limits() {
  local release
  release=$(. /etc/os-release && echo "${ID:-}${VERSION_ID:-}")
  case $release in
    debian12) image_max=6000000 layer_gz_max=3000000 ;;
    debian13) image_max=9000000 layer_gz_max=3600000 ;;
    *) return 1 ;;
  esac
}

# layer_gz_size ARCHIVE: the size of a docker-archive's one layer after
# gzip at its default level, as podman and docker compress a layer to push.
layer_gz_size() {
  local layer
  layer=$(tar -xOf "$1" manifest.json | sed -n 's/.*"Layers":\["\([^"]*\)"\].*/\1/p')
  [ -n "$layer" ] || return 1
  tar -xOf "$1" "$layer" | gzip -6n | wc -c
}
