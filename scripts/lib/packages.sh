# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by the scripts that install what they need:
#
#   need_packages WHO PACKAGE...   installs those of PACKAGE... (name or
#                                  name:arch) that dpkg does not have, with
#                                  apt-get as root; elsewhere fails, naming
#                                  them. WHO prefixes its messages.

need_packages() {
  local who=$1 p missing=()
  shift
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    echo "$who: missing packages: ${missing[*]} (apt-get install them, or run this as root)" >&2
    return 1
  fi
  echo "$who: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}
