# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by scripts that need the Debian archive this host's apt uses
# (scripts/lib/debian-roots.sh, scripts/build-static). No mirror name is
# written into the project: it is read from the host's apt sources when the
# script runs.

# Prints "URI SUITE COMPONENT..." for each deb entry of the host's apt
# sources that is Debian's archive, as apt itself reads them (apt-get
# indextargets: the one-line and the deb822 format, entries with Enabled: no
# left out), in their order. The URI ends in "/". An entry whose Release
# file apt has read and names another origin than Debian (a repository of
# netprobe's own, say) is left out; without apt's lists (no apt-get update
# yet), every entry is taken. Each component shows once per architecture,
# and is printed once.
apt_entries() {
  # shellcheck disable=SC2016 # apt's own $(...) fields
  apt-get indextargets --format '$(ORIGIN)|$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' |
    awk -F'|' '$1 == "Debian" || $1 == "$(ORIGIN)" { print $2 }' |
    awk '
      { entry = $1 " " $2 }
      !(entry in comps) { order[++n] = entry; comps[entry] = " " }
      index(comps[entry], " " $3 " ") == 0 { comps[entry] = comps[entry] $3 " " }
      END { for (i = 1; i <= n; i++) print order[i] substr(comps[order[i]], 1, length(comps[order[i]]) - 1) }'
}
