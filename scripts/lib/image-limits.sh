# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by packaging/make-image, tests/packaging/check-image,
# scripts/build-arches and scripts/check-sizes: the size limits of the
# static build's image, by the Debian release that builds it and the
# architecture it is for, and how a static build's sizes are measured.
# doc/static-build.md (Sizes by release) shows these limits beside the sizes
# the builds measured; scripts/check-sizes holds that table to both.

# image_limits RELEASE MACHINE (debian12 x86_64: a build's build_release and
# build_machine, scripts/lib/buildinfo.sh): sets image_max, the image's size
# uncompressed (image_size), and layer_gz_max, the size of its one layer
# compressed as a registry stores it and a pull downloads it (layer_gz_size),
# in bytes, of an image built on that release for that machine. Fails for
# any other. Debian 12's x86_64 and aarch64 limits are the project's. The
# others sit just above what their builds measured, so that growth is
# noticed: Debian 13's, whose OpenSSL keeps the layer above Debian 12's limit
# (doc/static-build.md says why), and Debian 12's armv5tel, ppc64le and
# s390x, built for tests only (scripts/test-arches).
# A pair that no build has measured has none, and packaging/make-image
# refuses its image: Debian 13's armv5tel, ppc64le and s390x, whose libc6
# the archive lists but does not serve, so that scripts/build-cross stops.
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

# image_size ARCHIVE: the size of a docker-archive's image uncompressed,
# what image_max bounds: its one layer, as podman counts a loaded image's
# size (the archive's manifest and configuration are not the image's).
image_size() {
  local layer
  layer=$(image_layer "$1") || return 1
  tar -xOf "$1" "$layer" | wc -c
}

# layer_gz_size ARCHIVE: the size of a docker-archive's one layer after
# gzip at its default level, as podman and docker compress a layer to push.
layer_gz_size() {
  local layer
  layer=$(image_layer "$1") || return 1
  tar -xOf "$1" "$layer" | gzip -6n | wc -c
}

# binary_size TARBALL: the size of the stripped binary that a static
# build's tarball ships (NAME/netprobe).
binary_size() {
  tar -xzOf "$1" --wildcards '*/netprobe' | wc -c
}
