# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by the scripts that install what they need:
#
#   need_packages WHO PACKAGE...   installs those of PACKAGE... (name or
#                                  name:arch) that dpkg does not have, with
#                                  apt-get as root; elsewhere fails, naming
#                                  them. WHO prefixes its messages.
#   apt_get_install WHO ARG...     apt-get ARG... (install or build-dep, with
#                                  their options), as need_packages runs it
#   apt_update [WHO]               apt-get update, quietly
#
# Each apt-get waits for the others that these run, which may run side by
# side (CI runs two scripts at once that install what they need), and for
# an apt of another's, so that none fails on apt's locks.
#
# Both return 3 when a package that apt chose cannot be fetched because the
# archive lists it but does not serve it (a 404: a mirror that lacks a
# security update, or an architecture's packages it does not carry), after
# one line that names it:
#
#   WHO: ARCH not built: PACKAGE:ARCH VERSION is listed by the archive but not served
#
# ARCH is the package's architecture (the host's for one of "all"). A
# multiarch package must be of the same version for every architecture, so
# no older version can stand in: the caller stops, and a caller of the
# caller can tell this status from a failure. Any other failure returns 1;
# where apt could not fetch from the archive (no network, no name
# resolution: an update that failed, or one that went on without the
# archive's lists and an install that then found nothing), instead of apt's
# lines, one:
#
#   WHO: cannot reach the Debian archive: REASON (URL)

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
  apt_update "$who" || return 1
  apt_get_install "$who" install "${missing[@]}"
}

# apt_locked COMMAND...: runs it holding our lock of the system's apt, and
# lets dpkg's own lock be waited for too (an apt of another's).
apt_locked() {
  mkdir -p /run/lock
  DEBIAN_FRONTEND=noninteractive flock /run/lock/netprobe-apt "$@"
}

# apt_unreachable LOG: apt's first "Failed to fetch URL  REASON" in LOG
# that is not a 404, as "REASON (URL)", or its word that a repository has
# no Release file; nothing when there is neither.
apt_unreachable() {
  sed -n -e '/^[WE]: Failed to fetch [^ ]*  *404 /d' \
    -e 's/^[WE]: Failed to fetch \([^ ]*\)  *\(.*\)/\2 (\1)/p' \
    -e 's/^[WE]: \(The repository .* does not have a Release file\.\)/\1/p' "$1" | head -n 1
}

# Set by apt_update: why it could not fetch the archive's lists, for the
# install after it.
apt_unreached=""

apt_update() {
  local who=${1:-$who} log rc=0
  log=$(mktemp)
  apt_locked apt-get -qq -o DPkg::Lock::Timeout=600 update >"$log" 2>&1 || rc=$?
  apt_unreached=$(apt_unreachable "$log")
  if [ "$rc" -ne 0 ] && [ -n "$apt_unreached" ]; then
    echo "$who: cannot reach the Debian archive: $apt_unreached" >&2
  elif [ -z "$apt_unreached" ]; then
    cat "$log" >&2
  fi
  rm -f "$log"
  [ "$rc" -eq 0 ] || return 1
}

apt_get_install() {
  local who=$1 log rc=0 url file name version arch unreached
  shift
  log=$(mktemp)
  apt_locked apt-get -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "$@" >"$log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    # apt says "E: Failed to fetch URL  404  Not Found [IP: ...]" for each
    # file it could not download; the file is a pool's NAME_VERSION_ARCH.deb,
    # its version URL-encoded (%2b for +, %3a for the epoch's colon).
    url=$(sed -n 's/^E: Failed to fetch \([^ ]*\) *404 .*/\1/p' "$log" | head -n 1)
    if [ -n "$url" ]; then
      cat "$log" >&2
      file=$(printf '%b' "$(sed 's/%\([0-9a-fA-F][0-9a-fA-F]\)/\\x\1/g' <<<"${url##*/}")")
      IFS=_ read -r name version arch <<<"${file%.deb}"
      [ "$arch" != all ] || arch=$(dpkg --print-architecture)
      # The version as apt knows it, with the epoch that file names leave out.
      version=$(apt-cache show "$name:$arch" 2>/dev/null | awk -v f="/$file" '
        /^Version: / { v = $2 } /^Filename: / && substr($2, length($2) - length(f) + 1) == f { print v; exit }' |
        grep . || echo "$version")
      echo "$who: $arch not built: $name:$arch $version is listed by the archive but not served" >&2
      rm -f "$log"
      return 3
    fi
    # Packages it could not download, or none found in the lists that an
    # update without the archive left.
    unreached=$(apt_unreachable "$log")
    [ -n "$unreached" ] || unreached=$apt_unreached
    if [ -n "$unreached" ]; then
      echo "$who: cannot reach the Debian archive: $unreached" >&2
      rm -f "$log"
      return 1
    fi
  fi
  cat "$log" >&2
  rm -f "$log"
  [ "$rc" -eq 0 ] || return 1
  [ -z "$apt_unreached" ] || echo "$who: apt-get update could not reach the Debian archive ($apt_unreached): installed from the lists it had" >&2
}
