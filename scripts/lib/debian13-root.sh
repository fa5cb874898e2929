# shellcheck shell=bash disable=SC2154 # `who` and `fail` are the caller's
# SPDX-License-Identifier: MIT
# Sourced by scripts/test-debian13 and bench/run: a fresh, minimal Debian 13
# (trixie) root made with debootstrap from the mirror that the host's apt
# sources name, with this project in it, and commands run inside it as root.
# The caller sets `who` (its name, for messages) and has `fail` (message,
# then exit 1). Needs root.
#
#   d13_make_root              makes $d13_work/root (sets d13_work, d13_root,
#                              d13_debootstrap_seconds); removed at exit
#   d13_copy_project SRC 0|1   puts SRC's committed HEAD (0) or its work tree
#                              as it is (1) at /root/netprobe in the root
#   d13_run COMMAND [ARG]...   runs it in the root, in mount and PID
#                              namespaces of its own, so that no mount and no
#                              process outlives it; returns its status
#
# Kept in /var/cache/netprobe-debian13 for the next run: the packages that
# debootstrap and apt download, and the static libraries that
# scripts/build-static builds there (its cache, /var/cache/netprobe-static).

# shellcheck source=SCRIPTDIR/apt-sources.sh
. "$(dirname "${BASH_SOURCE[0]}")/apt-sources.sh"

d13_suite=trixie
d13_cache=/var/cache/netprobe-debian13

d13_cleanup() {
  [ -n "${d13_work:-}" ] || return 0
  # The mounts lived in a mount namespace that is gone; still, never delete
  # through one.
  if findmnt -rn -o TARGET | awk -v d="$d13_work" 'index($0, d "/") == 1 || $0 == d { found = 1 } END { exit !found }'; then
    echo "$who: something is still mounted under $d13_work; left it in place" >&2
    return
  fi
  rm -rf --one-file-system "$d13_work"
}

d13_make_root() {
  [ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot and namespaces)"
  # The main archive: a ".../debian" URI with the main component; the
  # security archive: an entry for a "-security" suite with the main one.
  local entries mirror security t keyring signed_by=""
  entries=$(apt_entries)
  mirror=$(awk '$2 !~ /-security$/ && $1 ~ /\/debian\/?$/ && / main( |$)/ { print $1; exit }' <<<"$entries")
  security=$(awk '$2 ~ /-security$/ && / main( |$)/ { print $1; exit }' <<<"$entries")
  [ -n "$mirror" ] || fail "found no Debian archive (a .../debian URI with main) in the host's apt sources"
  mirror=${mirror%/}
  security=${security%/}
  echo "$who: mirror $mirror${security:+, security $security}"

  d13_work=$(mktemp -d /var/tmp/netprobe-debian13.XXXXXX)
  d13_root=$d13_work/root
  trap d13_cleanup EXIT
  if ! command -v debootstrap >/dev/null; then
    echo "$who: installing debootstrap"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  fi
  mkdir -p "$d13_cache/debootstrap" "$d13_cache/apt" "$d13_cache/static"
  echo "$who: debootstrap $d13_suite into $d13_root"
  t=$SECONDS
  # In a mount namespace of its own: the mounts it makes in the root never
  # outlive it, even when it is stopped half-way.
  if ! unshare --mount --propagation private -- \
    debootstrap --variant=minbase --cache-dir="$d13_cache/debootstrap" "$d13_suite" "$d13_root" "$mirror" \
    >"$d13_work/debootstrap.log" 2>&1; then
    tail -n 30 "$d13_work/debootstrap.log" >&2
    fail "debootstrap $d13_suite from $mirror failed"
  fi
  d13_debootstrap_seconds=$((SECONDS - t))
  echo "$who: debootstrap took ${d13_debootstrap_seconds}s"

  # The root's apt: the same mirror, and the security archive if the host
  # has one.
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  if [ -e "$d13_root$keyring" ]; then signed_by="Signed-By: $keyring"; fi
  rm -f "$d13_root/etc/apt/sources.list"
  {
    printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\n%s\n' \
      "$mirror" "$d13_suite" "$d13_suite" "$signed_by"
    if [ -n "$security" ]; then
      printf '\nTypes: deb\nURIs: %s\nSuites: %s-security\nComponents: main\n%s\n' "$security" "$d13_suite" "$signed_by"
    fi
  } >"$d13_root/etc/apt/sources.list.d/debian.sources"
  rm -f "$d13_root/etc/resolv.conf"
  cp -L /etc/resolv.conf "$d13_root/etc/resolv.conf"
  mkdir -p "$d13_root/var/cache/apt/archives" "$d13_root/var/cache/netprobe-static"
}

d13_copy_project() {
  local src=$1 worktree=$2 dest=$d13_root/root/netprobe head
  if [ "$worktree" = 1 ]; then
    echo "$who: copying the work tree of $src"
    mkdir "$dest"
    git -C "$src" ls-files -z -co --exclude-standard |
      while IFS= read -r -d '' f; do
        # Files deleted but not yet committed are listed too.
        if [ -e "$src/$f" ] || [ -L "$src/$f" ]; then printf '%s\0' "$f"; fi
      done |
      tar -C "$src" --null --no-recursion -T - -cf - | tar -C "$dest" -xf -
  else
    head=$(git -C "$src" rev-parse HEAD)
    echo "$who: cloning $src at $head"
    git -c advice.detachedHead=false clone --quiet --no-hardlinks "$src" "$dest"
    [ "$(git -C "$dest" rev-parse HEAD)" = "$head" ] || fail "the clone is not at $head"
  fi
}

# The root is bound onto itself, so that it is a mount point and the
# sandbox's private mount propagation works inside; /dev is a tmpfs with the
# few devices the commands use.
# shellcheck disable=SC2016 # expanded in the namespace
d13_setup='
set -euo pipefail
root=$1 cache=$2
shift 2
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs -o ro sysfs "$root/sys"
# The cgroups of the host, for the containers that the image test runs.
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
mount --bind "$cache/apt" "$root/var/cache/apt/archives"
mount --bind "$cache/static" "$root/var/cache/netprobe-static"
chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 CI="${CI:-}" DEBIAN_FRONTEND=noninteractive \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
'

# Once it has forked, unshare ignores INT and TERM, and so does ctest. On
# either, the root's first process is killed: every other process of the
# root dies with it, and unshare returns once they are all gone.
d13_stop() {
  trap '' INT TERM
  echo "$who: interrupted; stopping everything in the root" >&2
  local init
  init=$(ps -o pid= --ppid "$d13_ns" | tr -d ' ' || true)
  kill -KILL "${init:-$d13_ns}" 2>/dev/null || true
  wait "$d13_ns" 2>/dev/null || true
  exit 130
}

d13_run() {
  local rc=0
  unshare --mount --propagation private --pid --fork --kill-child -- \
    bash -c "$d13_setup" setup "$d13_root" "$d13_cache" "$@" &
  d13_ns=$!
  trap d13_stop INT TERM
  wait "$d13_ns" || rc=$?
  trap - INT TERM
  return "$rc"
}
