# shellcheck shell=bash disable=SC2154 # `who` and `fail` are the caller's
# SPDX-License-Identifier: MIT
# Sourced by scripts/test-deb-releases, scripts/lib/debian13-root.sh,
# tests/packaging/check-unit-booted, tests/packaging/check-prometheus and
# tests/packaging/check-icinga:
# minimal Debian roots of any release, made as tarballs by mmdebstrap from
# the mirror that the host's apt sources name, and commands run inside them
# as root. The caller sets `who` (its name, for messages) and has `fail`
# (message, then exit 1). Needs root.
#
#   roots_mirror                  sets roots_mirror and roots_security (may
#                                 be empty) from the host's apt sources
#   root_tarball SUITE NAME [PKG,...]
#                                 prints the path of a tarball of a minbase
#                                 SUITE root with the packages PKG,... (made
#                                 when missing or older than 30 days)
#   root_named_tarball SUITE NAME the same for a root that the tests run or
#                                 boot, by the NAME of root_named_packages;
#                                 scripts/make-roots makes them ahead
#   root_build_tarball SUITE SRC  the same for the root that builds SRC's
#                                 Debian package: minbase with
#                                 build-essential, fakeroot, git and the
#                                 Build-Depends of SRC/debian/control, test
#                                 dependencies included; its name holds a
#                                 hash of the Build-Depends, so that a change
#                                 to them makes a new one
#                                 SUITE may be RELEASE/point: the release
#                                 as its last point release left it, from
#                                 its main suite alone (no -updates, no
#                                 -security), where every architecture's
#                                 packages are of one version (a test root,
#                                 for the multiarch builds that the
#                                 security suite's lags make impossible)
#   root_unpack TARBALL DIR       unpacks it into DIR (made afresh)
#   root_run DIR COMMAND [ARG]... runs it in the root, in mount and PID
#                                 namespaces of its own, so that no mount and
#                                 no process outlives it; returns its status.
#                                 root_binds="HOST_DIR:ROOT_DIR ..." binds
#                                 more directories in.
#   root_install DIR LOG PKG...   apt-get installs PKG... (names, or paths
#                                 of .debs inside the root) in the root,
#                                 starting no service meanwhile (their
#                                 init scripts would, on the host's network);
#                                 the output to LOG, its tail and a failure
#                                 when the install fails
#   root_with_site NAME TARBALL DEB WORK PKG...
#                                 the root of a check that runs in it beside
#                                 a loopback site standing for the probe's
#                                 host (tests/packaging/check-NAME): TARBALL
#                                 unpacked into WORK/NAME, with DEB,
#                                 debian/tests/https-server and the check
#                                 itself in /root, PKG... and DEB installed,
#                                 and the site in /root/NAME-test
#                                 (tests/packaging/make-test-site); sets
#                                 root and host (the site's name)
#   root_userns COMMAND [ARG]...  runs it where root has subordinate ids for
#                                 the user namespaces of sbuild's and
#                                 autopkgtest's unshare modes, without a
#                                 change to the host's files
#
# Kept in /var/cache/netprobe-roots: the tarballs, and the packages that
# mmdebstrap and apt download, one directory by release (apt-SUITE), which
# mmdebstrap copies in and out (its hooks sync-in and sync-out) and the
# roots' apt uses in place. Two roots of the same release whose apt runs at
# the same time (test-debian13 beside test-deb-releases) clash on its lock.

# shellcheck source=SCRIPTDIR/apt-sources.sh
. "$(dirname "${BASH_SOURCE[0]}")/apt-sources.sh"
# shellcheck source=SCRIPTDIR/packages.sh
. "$(dirname "${BASH_SOURCE[0]}")/packages.sh"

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

# roots_name SUITE: the suite in file names (bookworm/point: bookworm-point).
roots_name() {
  echo "${1/\//-}"
}

# roots_fresh TARBALL: it exists and is at most 30 days old.
roots_fresh() {
  [ -f "$1" ] && [ -z "$(find "$1" -mtime +30)" ]
}

# roots_make SUITE TARBALL WHAT [MMDEBSTRAP_OPTION]...: makes TARBALL, a
# minbase SUITE root, with mmdebstrap and the options given. One maker at a
# time for each tarball: a second one waits, then takes the first one's.
roots_make() {
  local suite=${1%/point} tarball=$2 what=$3 log point=0
  # A point-release root has a cache of its own: its autoclean would drop
  # the updates that the release's other roots use.
  local apt_cache
  apt_cache=$roots_cache/apt-$(roots_name "$1")
  [ "$1" = "$suite" ] || point=1
  shift 3
  mkdir -p "$roots_cache"
  exec {roots_lock}>"$tarball.lock"
  flock "$roots_lock"
  if roots_fresh "$tarball"; then
    exec {roots_lock}>&-
    return
  fi
  [ -n "${roots_mirror:-}" ] || roots_mirror
  command -v mmdebstrap >/dev/null || need_packages "$who" mmdebstrap || exit $?
  mkdir -p "$apt_cache"
  local sources=("deb $roots_mirror $suite main")
  if [ $point = 0 ]; then
    sources+=("deb $roots_mirror $suite-updates main")
    [ -z "$roots_security" ] || sources+=("deb $roots_security $suite-security main")
  fi
  log=$(mktemp /var/tmp/netprobe-root.XXXXXX.log)
  (cd "$apt_cache" && find . -maxdepth 1 -name '*.deb' -printf '%f\n') >"$log.in"
  echo "$who: mmdebstrap $suite ($what) from $roots_mirror" >&2
  # The downloads are copied in before anything is fetched and out after
  # the last install, less what apt's autoclean finds no longer in the
  # archive: of those, only the files that were there when it began are
  # taken out of the cache, since another root's apt, or another
  # mmdebstrap, may be adding to it meanwhile (CI makes roots beside its
  # steps). mmdebstrap keeps the Essential packages it fetched
  # (essential/unlink skipped) so that they are copied out too. The mode
  # "unshare", as root, is a mount and a PID namespace of mmdebstrap's own:
  # no mount and no process outlives it.
  # shellcheck disable=SC2016 # $1 is the root, in the hooks' shell
  if ! mmdebstrap --mode=unshare --variant=minbase --format=tar --skip=essential/unlink \
    --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
    --setup-hook="sync-in $apt_cache /var/cache/apt/archives" \
    "$@" \
    --customize-hook='chroot "$1" apt-get autoclean -qq' \
    --customize-hook="while read -r f; do"' [ -e "$1/var/cache/apt/archives/$f" ] || rm -f '"$apt_cache"'/"$f"; done <'"$log.in" \
    --customize-hook="sync-out /var/cache/apt/archives $apt_cache" \
    "$suite" "${tarball%.tar.gz}.new.tar.gz" "${sources[@]}" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    rm -f "$log" "$log.in" "${tarball%.tar.gz}.new.tar.gz"
    exec {roots_lock}>&-
    fail "mmdebstrap $suite ($what) from $roots_mirror failed"
  fi
  mv "${tarball%.tar.gz}.new.tar.gz" "$tarball"
  rm -f "$log" "$log.in"
  exec {roots_lock}>&-
}

root_tarball() {
  local suite=$1 name=$2 include=${3:-} tarball
  tarball=$roots_cache/$(roots_name "$suite")-$name.tar.gz
  roots_fresh "$tarball" || roots_make "$suite" "$tarball" "$name${include:+: $include}" ${include:+--include="$include"}
  echo "$tarball"
}

# root_named_packages NAME: the packages of the roots that the tests run or
# boot, one list for each NAME:
#   systemd        a machine that boots: the units' tests, autopkgtest's
#                  and piuparts' base (nothing more, so that the package's
#                  own dependencies are installed and removed by the test)
#   machine        a new user's machine (test-docs): systemd, dbus, sudo
#                  and git, what a minimal Debian install has
#   registry       Debian's docker-registry (bookworm has it)
#   cosign-podman  cosign, which Debian 12 has not, and Debian 13's podman,
#                  the one that checks a sigstore signature (trixie)
root_named_packages() {
  case $1 in
    systemd) echo systemd,systemd-sysv ;;
    machine) echo systemd,systemd-sysv,dbus,sudo,git ;;
    registry) echo docker-registry,curl,ca-certificates ;;
    cosign-podman) echo cosign,podman,runc,ca-certificates ;;
    *) fail "no root named $1" ;;
  esac
}

root_named_tarball() {
  local packages name=$2
  packages=$(root_named_packages "$2") || return
  # A list that changes makes a root of another name.
  [ "$name" != machine ] || name=machine-$(sha256sum <<<"$packages" | cut -c 1-8)
  root_tarball "$1" "$name" "$packages"
}

# The build root's packages besides minbase and the Build-Depends:
# build-essential and fakeroot, which sbuild installs for any build, and
# git, which scripts/test-debian13's steps use. Part of the tarball's key.
roots_build_include=build-essential,fakeroot,git

root_build_tarball() {
  local suite=$1 control=$2/debian/control changelog=$2/debian/changelog deps key tarball base
  [ -f "$control" ] && [ -f "$changelog" ] || fail "the build root needs $control and $changelog"
  # The source stanza's Build-Depends*, Build-Conflicts* fields and their
  # continuation lines.
  deps=$(awk 'NF == 0 { exit } /^[^ \t#]/ { keep = tolower($1) ~ /^build-(depends|conflicts)/ } keep' "$control")
  key=$(printf '%s\n%s\n' "$roots_build_include" "$deps" | sha256sum | cut -c 1-12)
  base=$(roots_name "$suite")-build
  tarball=$roots_cache/$base-$key.tar.gz
  if ! roots_fresh "$tarball"; then
    # apt-get build-dep resolves Build-Depends as this release does
    # (alternatives, versions, profiles), from a directory holding only
    # debian/control and debian/changelog.
    # shellcheck disable=SC2016 # $1 is the root, in the hooks' shell
    roots_make "$suite" "$tarball" "${roots_build_include//,/, } and the Build-Depends" \
      --include="$roots_build_include" \
      --customize-hook='mkdir -p "$1/tmp/netprobe-build-deps/debian"' \
      --customize-hook="copy-in $control $changelog /tmp/netprobe-build-deps/debian" \
      --customize-hook='chroot "$1" apt-get build-dep -y -qq --no-install-recommends /tmp/netprobe-build-deps/' ||
      return
    # Older build roots of the release are of other Build-Depends.
    find "$roots_cache" -maxdepth 1 -name "$base-*" ! -name "${tarball##*/}*" -delete
  fi
  echo "$tarball"
}

# The ids that root_userns gives root where /etc/subuid and /etc/subgid
# give it none: 65536 of them, as adduser gives a user, far above the
# ranges it hands out.
roots_subids=1879048192:65536

root_userns() {
  if grep -q '^root:' /etc/subuid 2>/dev/null && grep -q '^root:' /etc/subgid 2>/dev/null; then
    "$@"
    return
  fi
  # newuidmap and unshare --map-auto read the files in the mount namespace
  # they run in: one of the command's own, where a file with root's range
  # is bound over each, gone when the command ends.
  local ids rc=0
  ids=$(mktemp /var/tmp/netprobe-subids.XXXXXX)
  echo "root:$roots_subids" >"$ids"
  chmod 644 "$ids"
  unshare --mount --propagation private -- \
    sh -c 'mount --bind "$0" /etc/subuid && mount --bind "$0" /etc/subgid && exec "$@"' "$ids" "$@" || rc=$?
  rm -f "$ids"
  return "$rc"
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

root_install() {
  local root=$1 log=$2 rc=0
  shift 2
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  root_run "$root" sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"' install "$@" \
    >"$log" 2>&1 || rc=$?
  rm -f "$root/usr/sbin/policy-rc.d"
  [ $rc = 0 ] || { tail -n 20 "$log" >&2; fail "installing $* in the root failed"; }
}

root_with_site() {
  local name=$1 tarball=$2 deb work=$4 source_dir
  deb=$(realpath "$3")
  shift 4
  source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  root=$work/$name
  root_unpack "$tarball" "$root"
  cp "$deb" "$root/root/"
  install -m 755 "$source_dir/debian/tests/https-server" "$root/root/https-server"
  install -m 755 "$source_dir/tests/packaging/check-$name" "$root/root/check-$name"
  root_install "$root" "$work/$name-install.log" "$@" "/root/$(basename "$deb")"
  host=$("$source_dir/tests/packaging/make-test-site" "$root" "/root/$name-test") || fail "could not make the test site"
}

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
