# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by every shell script of the project, before anything else and
# before any cd (it finds the script by $0): how a script answers on its
# command line. scripts/lib/cli.py does the same for the Python ones.
#
#   who                 the script's name, which prefixes its messages: its
#                       file name, or what the script set before sourcing
#                       this (bench/run, .ci/run: "run" alone is scripts/run)
#   usage_help          prints the script's header on standard output and
#                       exits 0
#   usage_error MESSAGE "WHO: MESSAGE" and the header's usage lines on
#                       standard error; exits 2
#   usage_value OPTION [VALUE ...]
#                       usage_error unless VALUE is there and not empty:
#                       called with the rest of the command line, "$@",
#                       where OPTION ($1) takes a value ($2)
#   usage_plain ARG...  for a script that takes no option: -h or --help
#                       among ARG... is usage_help, any other ARG that
#                       begins with "-" is usage_error. A script whose last
#                       arguments are a command to run passes only those
#                       before it.
#   say MESSAGE         "WHO: MESSAGE" on standard error
#   fail MESSAGE        "WHO: FAIL: MESSAGE" on standard error; exits 1
#
# The header is the comment block at the top of the script, after the
# shebang, the licence line and shellcheck's directives, with the leading
# "# " taken off. It starts with the usage lines ("Usage: PATH ..."), the
# paths as run from the top of the source tree; after a blank line, it says
# what the script does and what its exit statuses mean. A script answers
# --help and an unknown option before it does any work: no root check, no
# apt-get, no build, no file written.
#
# Standard output is for results that a caller reads (a path, a host, a
# summary table); progress and diagnostics go to standard error, under the
# script's name.
#
# One option has one name and one meaning in every script:
#   --test              build the tests, and run the whole suite against
#                       what was built (under qemu-user for another
#                       architecture)
#   --check             run the checks of what ships, not the whole suite:
#                       the package checks (ctest -L package) of a static
#                       build, and for another architecture the main
#                       end-to-end outcomes of its binary too; the
#                       multi-arch image's check for build-image
#   --arch ARCH         a Debian architecture (dpkg's name: arm64, armhf, ...)
#   --release CODENAME  a Debian release, by its code name (bookworm,
#                       trixie), in whose fresh root the work runs; RELEASE
#                       arguments are code names too
#   --worktree          the work tree as it is, instead of the committed HEAD
#   --build-dir DIR     the build directory to make or use
#   --static PATH, --dynamic PATH
#                       a static (dynamic) netprobe already built, to use
#                       instead of building one
#   --curl-version, --c-ares-version VERSION
#                       the Debian source of that library to build statically
#   --build-tests, --configure-tests
#                       the static build's binary stage alone: the test
#                       programs built, or configured (for the checks of
#                       what ships) with the test machine's alone built
#   -h, --help          the header
# Exit statuses, in every script: 0 done (and passed); 1 failed; 2 wrong
# arguments; 3 not built because a package that the Debian archive lists is
# not served by it (scripts/lib/packages.sh), which every caller passes on;
# 77 a check that could not run on this host (ctest counts it as skipped).

who=${who:-${0##*/}}
cli_script=$(CDPATH="" cd "$(dirname "$0")" && pwd)/${0##*/}

# The header, as usage_help prints it.
cli_header() {
  awk 'NR == 1 && /^#!/ { next }
    /^#/ {
      if (!started && ($0 ~ /^# SPDX-License-Identifier:/ || $0 ~ /^# shellcheck /)) next
      sub(/^# ?/, "")
      if (!started && $0 == "") next
      started = 1
      print
      next
    }
    { exit }' "$cli_script"
}

usage_help() {
  cli_header
  exit 0
}

usage_error() {
  {
    echo "$who: $*"
    # Read to the end, so that a long header never meets a closed pipe
    # (SIGPIPE, under pipefail the script's status).
    cli_header | awk 'NF == 0 { done = 1 } !done { print }'
  } >&2
  exit 2
}

usage_value() {
  if [ $# -lt 2 ] || [ -z "$2" ]; then
    usage_error "$1 needs a value"
  fi
}

usage_plain() {
  local arg
  for arg in "$@"; do
    case $arg in
      -h | --help) usage_help ;;
    esac
  done
  for arg in "$@"; do
    case $arg in
      -*) usage_error "unknown option $arg" ;;
    esac
  done
}

say() { echo "$who: $*" >&2; }

fail() {
  say "FAIL: $*"
  exit 1
}
