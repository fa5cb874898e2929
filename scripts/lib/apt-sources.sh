# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by scripts that need the Debian archive this host's apt uses
# (scripts/test-debian13, scripts/build-static). No mirror name is written
# into the project: it is read from the host's apt sources when the script
# runs.

# Prints "URI SUITE COMPONENTS..." for each enabled deb entry of the host's apt
# sources, in both the one-line and the deb822 format.
apt_entries() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    if [ ! -f "$f" ] || [[ $f == *.disabled* ]]; then continue; fi
    # deb [options] URI SUITE COMPONENT...
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" | awk '$1 == "deb" && NF >= 3 { $1 = ""; print substr($0, 2) }'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    if [ ! -f "$f" ] || [[ $f == *.disabled* ]]; then continue; fi
    awk '
      function flush(   i, j, u, s) {
        if (types ~ /(^| )deb( |$)/ && tolower(enabled) != "no") {
          u = split(uris, U, " ")
          s = split(suites, S, " ")
          for (i = 1; i <= u; i++) for (j = 1; j <= s; j++) print U[i], S[j], comps
        }
        types = uris = suites = comps = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[A-Za-z-]+:/ {
        key = tolower(substr($0, 1, index($0, ":") - 1))
        value = substr($0, index($0, ":") + 1)
        gsub(/^[ \t]+|[ \t]+$/, "", value)
        gsub(/[ \t]+/, " ", value)
        if (key == "types") types = value
        else if (key == "uris") uris = value
        else if (key == "suites") suites = value
        else if (key == "components") comps = value
        else if (key == "enabled") enabled = value
      }
      END { flush() }
    ' "$f"
  done
}
