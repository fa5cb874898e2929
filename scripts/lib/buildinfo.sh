# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by the shell scripts that read a build directory: the facts of
# scripts/lib/buildinfo.py, their one reader, as shell variables.
#
#   build_facts BUILD_DIR   sets build_version, build_source_dir,
#                           build_strip, build_static, build_timeout,
#                           build_machine, build_debian_arch, build_triplet,
#                           build_oci, build_qemu, build_name, build_release
#                           and build_pretty (see shell_facts there); fails,
#                           saying why, where BUILD_DIR is no configured build
#   buildinfo ARG...        scripts/lib/buildinfo.py ARG...

# shellcheck disable=SC2034 # the sourcing script's
build_version= build_source_dir= build_strip= build_static= build_timeout= build_machine= build_debian_arch=
# shellcheck disable=SC2034
build_triplet= build_oci= build_qemu= build_name= build_release= build_pretty=

buildinfo() { "$(dirname "${BASH_SOURCE[0]}")/buildinfo.py" "$@"; }

build_facts() {
  local facts
  facts=$(buildinfo shell "$1") || return 1
  eval "$facts"
}
