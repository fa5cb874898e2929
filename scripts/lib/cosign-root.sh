# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced after scripts/lib/debian-roots.sh by packaging/publish-image,
# tests/packaging/check-published-image and scripts/lib/test-publisher.sh:
# the one Debian 13 root that runs cosign (Debian 12 has none) and podman
# (Debian 12's cannot check a sigstore signature), so that one tarball is
# made and kept.
#
#   cosign_root_tarball     prints the path of its tarball (root_tarball)

cosign_root_tarball() {
  root_tarball trixie cosign-podman cosign,podman,runc,ca-certificates
}
