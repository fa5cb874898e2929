# shellcheck shell=bash disable=SC2154,SC2034 # `who`, `say` and `fail` are the caller's; kernel_* are for it
# SPDX-License-Identifier: MIT
# Sourced by scripts/prove-confinement: Debian 13's own kernels, of any
# architecture, fetched with an apt configuration of their own (the host's
# apt sources, lists and state stay as they are) from the archive that the
# host's apt uses, and kept unpacked. The caller sets `who` (its name, for
# messages) and has `say` (a line on standard error) and `fail` (message,
# then exit 1). Needs root.
#
#   kernel_fetch ARCH FLAVOUR
#       the newest kernel of flavour FLAVOUR (linux-image-FLAVOUR's) that
#       Debian 13 (trixie, trixie-updates and trixie-security) lists for the
#       Debian architecture ARCH and the archive serves; sets kernel_image
#       (its vmlinuz), kernel_package (the image package it came from) and
#       kernel_version (that package's version). A version the archive
#       lists but does not serve is passed over, and said so; none served
#       fails.
#
# Kept in /var/cache/netprobe-kernels: ARCH/apt, the apt configuration, its
# lists and downloads; ARCH/PACKAGE_VERSION/, the unpacked kernel (vmlinuz,
# config), made once.

# shellcheck source=SCRIPTDIR/debian-roots.sh
. "$(dirname "${BASH_SOURCE[0]}")/debian-roots.sh"

kernels_cache=/var/cache/netprobe-kernels
kernels_suite=trixie

# kernel_apt ARCH: sets kernel_aptopts to apt's options for ARCH's own
# configuration under the cache, made (and its lists brought up to date)
# here: the host's mirror and security archive, Debian 13's three suites,
# main alone, ARCH's packages alone, no pins, no installed packages.
kernel_apt() {
  local arch=$1 apt
  apt=$kernels_cache/$arch/apt
  mkdir -p "$apt/sources.list.d" "$apt/preferences.d" "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/debs"
  [ -n "${roots_mirror:-}" ] || roots_mirror
  {
    echo "deb [arch=$arch] $roots_mirror $kernels_suite main"
    echo "deb [arch=$arch] $roots_mirror $kernels_suite-updates main"
    [ -z "$roots_security" ] || echo "deb [arch=$arch] $roots_security $kernels_suite-security main"
  } >"$apt/sources.list"
  [ -n "$roots_security" ] ||
    say "the host's apt sources name no security archive: $kernels_suite-security is not looked at"
  : >"$apt/status"
  # apt downloads as the unprivileged _apt user where it can.
  chmod 755 "$kernels_cache" "$kernels_cache/$arch" "$apt" "$apt/lists" "$apt/cache" "$apt/debs"
  if id _apt >/dev/null 2>&1; then
    chown _apt "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/debs"
  fi
  kernel_aptopts=(
    -o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
    -o "Dir::Etc::Preferences=/dev/null" -o "Dir::Etc::PreferencesParts=$apt/preferences.d"
    -o "Dir::State::Lists=$apt/lists" -o "Dir::State::status=$apt/status" -o "Dir::Cache=$apt/cache"
    -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
  )
  apt-get "${kernel_aptopts[@]}" -qq update >"$apt/update.log" 2>&1 ||
    fail "apt-get update of Debian $kernels_suite for $arch failed: $(tail -n 3 "$apt/update.log")"
  # A suite that could not be fetched is only a warning to apt.
  if grep -E '^(E:|W: (Failed to fetch|Some index files failed|GPG error))' "$apt/update.log" >&2; then
    fail "apt-get update of Debian $kernels_suite for $arch was not clean (above)"
  fi
}

# kernel_listed FLAVOUR: "PACKAGE VERSION" for every image of FLAVOUR that
# the suites list, newest first: linux-image-<version>-FLAVOUR, which the
# metapackage linux-image-FLAVOUR depends on, of every version (the security
# suite keeps older ones listed, and the metapackage names only the newest).
# Not its -dbg, -unsigned or other flavours (cloud-amd64, rt-arm64, 64k).
kernel_listed() {
  local flavour=$1 name pairs=() i j v
  while read -r name; do
    [[ $name =~ ^linux-image-[0-9][^-]*-${flavour//+/\+}$ ]] || continue
    while read -r v; do pairs+=("$name $v"); done < <(apt-cache "${kernel_aptopts[@]}" madison "$name" | awk -F ' *[|] *' '{ print $2 }' | sort -u)
  done < <(apt-cache "${kernel_aptopts[@]}" pkgnames linux-image- | sort)
  for ((i = 1; i < ${#pairs[@]}; i++)); do
    for ((j = i; j > 0; j--)); do
      dpkg --compare-versions "${pairs[j]#* }" gt "${pairs[j - 1]#* }" || break
      v=${pairs[j]} pairs[j]=${pairs[j - 1]} pairs[j - 1]=$v
    done
  done
  [ ${#pairs[@]} -eq 0 ] || printf '%s\n' "${pairs[@]}"
}

kernel_fetch() {
  local arch=$1 flavour=$2 dir lock listed pair name version unpacked deb log
  dir=$kernels_cache/$arch
  mkdir -p "$dir"
  exec {lock}>"$kernels_cache/$arch.lock"
  flock "$lock"
  kernel_apt "$arch"
  mapfile -t listed < <(kernel_listed "$flavour")
  [ ${#listed[@]} -gt 0 ] || fail "Debian $kernels_suite lists no linux-image-*-$flavour for $arch"
  kernel_image=""
  log=$dir/apt/download.log
  for pair in "${listed[@]}"; do
    name=${pair% *} version=${pair#* }
    unpacked=$dir/${name}_$version
    if [ ! -s "$unpacked/vmlinuz" ]; then
      rm -f "$dir/apt/debs/"*.deb
      if ! (cd "$dir/apt/debs" && apt-get "${kernel_aptopts[@]}" -qq download "$name=$version") >"$log" 2>&1; then
        say "$name $version ($arch) is listed by the archive but not served by it: passed over ($(grep -m 1 -E '^(E|W):' "$log" || tail -n 1 "$log"))"
        continue
      fi
      deb=$(find "$dir/apt/debs" -name '*.deb' | head -n 1)
      [ -n "$deb" ] || fail "apt-get download $name=$version left no package"
      rm -rf "$unpacked.tmp"
      mkdir -p "$unpacked.tmp"
      dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$unpacked.tmp" --wildcards './boot/*' ||
        fail "cannot unpack $deb"
      mv "$unpacked.tmp"/boot/vmlinu[xz]-* "$unpacked.tmp/vmlinuz" 2>/dev/null ||
        fail "$deb holds no kernel in /boot"
      mv "$unpacked.tmp"/boot/config-* "$unpacked.tmp/config" 2>/dev/null || true
      rm -rf "$unpacked.tmp/boot" "$deb" "$unpacked"
      mv "$unpacked.tmp" "$unpacked"
    fi
    kernel_image=$unpacked/vmlinuz kernel_package=$name kernel_version=$version
    break
  done
  exec {lock}>&-
  [ -n "$kernel_image" ] || fail "the archive serves none of the linux-image-*-$flavour it lists for $arch (${listed[*]})"
}
