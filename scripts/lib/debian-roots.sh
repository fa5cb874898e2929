# shellcheck shell=bash disable=SC2154 # `who` and `fail` are the caller's
# SPDX-License-Identifier: MIT
# Sourced by scripts/test-deb-releases and scripts/lib/debian13-root.sh:
# minimal Debian roots of any release, made with debootstrap from the mirror
# that the host's apt sources name and kept as tarballs, and commands run
# inside them as root. The caller sets `who` (its name, for messages) and
# has `fail` (message, then exit 1). Needs root.
#
#   roots_mirror                  sets roots_mirror and roots_security (may
#                                 be empty) from the host's apt sources
#   root_tarball SUITE NAME [PKG,...]
#                                 prints the path of a tarball of a minbase
#                                 SUITE root with the packages PKG,... (made
#                                 when missing or older than 30 days)
#   root_unpack TARBALL DIR       unpacks it into DIR (made afresh)
#   root_run DIR COMMAND [ARG]... runs it in the root, in mount and PID
#                                 namespaces of its own, so that no mount and
#                                 no process outlives it; returns its status.
#                                 root_binds="HOST_DIR:ROOT_DIR ..." binds
#                                 more directories in.
#
# Kept in /var/cache/netprobe-roots: the tarballs, and the packages that
# debootstrap and apt download, by release. The download cache is one per
# release: two roots of the same release whose apt runs at the same time
# (test-debian13 beside test-deb-releases) clash on its lock.

# shellcheck source=SCRIPTDIR/apt-sources.sh
. "$(dirname "${BASH_SOURCE[0]}")/apt-sources.sh"

roots_cache=/var/cache/netprobe-roots

roots_mirror() {
  local entries
  entries=$(apt_entries)
  # The main archive: a ".../debian" URI with the main component; the
  # security archive: an entry for a "-security" suite with the main one.
  roots_mirror=$(awk '$2 !~ /-security$/ && $1 ~ /\/debian\/?$/ && / main( |$)/ { print $1; exit }' <<<"$entries")
  roots_security=$(awk '$2 ~ /-security$/ && / main( |$)/ { print $1; exit }' <<<"$entries")
  [ -n "$roots_mirror" ] || fail "found no Debian archive (a .../debian URI with main) in the host's apt sources"
  roots_mirror=${roots_mirror%/}
  roots_security=${roots_security%/}
}

root_tarball() {
  local suite=$1 name=$2 include=${3:-} tarball dir keyring signed_by=""
  tarball=$roots_cache/$suite-$name.tar.gz
  if [ -f "$tarball" ] && [ -z "$(find "$tarball" -mtime +30)" ]; then
    echo "$tarball"
    return
  fi
  [ -n "${roots_mirror:-}" ] || roots_mirror
  if ! command -v debootstrap >/dev/null; then
    echo "$who: installing debootstrap" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  fi
  mkdir -p "$roots_cache/debootstrap-$suite"
  dir=$(mktemp -d /var/tmp/netprobe-root.XXXXXX)
  # The root's / as on any system, not mktemp's 0700: the tarball keeps it.
  chmod 755 "$dir"
  echo "$who: debootstrap $suite ($name${include:+: $include}) from $roots_mirror" >&2
  # In a mount namespace of its own: the mounts it makes in the root never
  # outlive it, even when it is stopped half-way.
  if ! unshare --mount --propagation private -- debootstrap --variant=minbase ${include:+--include="$include"} \
    --cache-dir="$roots_cache/debootstrap-$suite" "$suite" "$dir" "$roots_mirror" >"$dir.log" 2>&1; then
    tail -n 30 "$dir.log" >&2
    rm -rf --one-file-system "$dir" "$dir.log"
    fail "debootstrap $suite from $roots_mirror failed"
  fi
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  if [ -e "$dir$keyring" ]; then signed_by="Signed-By: $keyring"; fi
  rm -f "$dir/etc/apt/sources.list"
  {
    printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\n%s\n' \
      "$roots_mirror" "$suite" "$suite" "$signed_by"
    if [ -n "$roots_security" ]; then
      printf '\nTypes: deb\nURIs: %s\nSuites: %s-security\nComponents: main\n%s\n' "$roots_security" "$suite" "$signed_by"
    fi
  } >"$dir/etc/apt/sources.list.d/debian.sources"
  rm -rf "$dir"/var/cache/apt/archives/*.deb "$dir"/var/lib/apt/lists/*
  tar -C "$dir" --numeric-owner -czf "$tarball.new" .
  mv "$tarball.new" "$tarball"
  rm -rf --one-file-system "$dir" "$dir.log"
  echo "$tarball"
}

root_unpack() {
  rm -rf --one-file-system "$2"
  mkdir -p "$2"
  tar -C "$2" --numeric-owner -xzf "$1"
  chmod 755 "$2"
  rm -f "$2/etc/resolv.conf"
  cp -L /etc/resolv.conf "$2/etc/resolv.conf"
}

# The root is bound onto itself, so that it is a mount point and a sandbox's
# private mount propagation works inside; /dev is a tmpfs with the few
# devices the commands use; the host's cgroups are there for the containers
# that tests run; apt's downloads are kept by release.
# shellcheck disable=SC2016 # expanded in the namespace
roots_setup='
set -euo pipefail
root=$1 cache=$2 binds=$3
shift 3
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs -o ro sysfs "$root/sys"
mount --rbind /sys/fs/cgroup "$root/sys/fs/cgroup"
mount -t tmpfs -o mode=755,nosuid dev "$root/dev"
for d in null zero full random urandom tty; do
  touch "$root/dev/$d"
  mount --bind "/dev/$d" "$root/dev/$d"
done
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
ln -s pts/ptmx "$root/dev/ptmx"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
mount -t tmpfs -o mode=1777 tmp "$root/tmp"
mkdir -p "$cache"
mount --bind "$cache" "$root/var/cache/apt/archives"
for bind in $binds; do
  mkdir -p "${bind%%:*}" "$root${bind#*:}"
  mount --bind "${bind%%:*}" "$root${bind#*:}"
done
chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 CI="${CI:-}" DEBIAN_FRONTEND=noninteractive \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
'

# Once it has forked, unshare ignores INT and TERM. On either, the root's
# first process is killed: every other process of the root dies with it,
# and unshare returns once they are all gone.
roots_stop() {
  trap '' INT TERM
  echo "$who: interrupted; stopping everything in the root" >&2
  local init
  init=$(ps -o pid= --ppid "$roots_ns" | tr -d ' ' || true)
  kill -KILL "${init:-$roots_ns}" 2>/dev/null || true
  wait "$roots_ns" 2>/dev/null || true
  exit 130
}

root_run() {
  local root=$1 suite rc=0
  shift
  suite=$(. "$root/etc/os-release" && echo "$VERSION_CODENAME")
  unshare --mount --propagation private --pid --fork --kill-child -- \
    bash -c "$roots_setup" setup "$root" "$roots_cache/apt-$suite" "${root_binds:-}" "$@" &
  roots_ns=$!
  trap roots_stop INT TERM
  wait "$roots_ns" || rc=$?
  trap - INT TERM
  return "$rc"
}
