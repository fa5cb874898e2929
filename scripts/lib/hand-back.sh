# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by scripts/setup and scripts/test, which build and test in the work
# tree: run by sudo, they give what they made there back to the user who ran
# sudo, so that the user can build and run the tests in it as themselves
# afterwards (doc/hacking.md).
#
#   hand_back DIR   when run as root by sudo (SUDO_UID and SUDO_GID numeric,
#                   SUDO_UID not 0) in a working directory that SUDO_UID owns
#                   (the tree they cloned), gives DIR, a path inside it, and
#                   everything under DIR that root owns to SUDO_UID:SUDO_GID,
#                   and so each directory between the two that root owns
#                   (build/test hands back build too); anywhere else it does
#                   nothing. What another user owns stays theirs; a symbolic
#                   link changes owner itself, never what it leads to. A DIR
#                   that is absolute, climbs out with "..", or leads out of
#                   the working directory through a link is refused with a
#                   line on standard error: sudo may let a user run a script
#                   with a BUILD_DIR of their choosing. Returns 0 (a failure
#                   to hand back is said, and is not the script's).

hand_back() {
  local dir=$1 top real up
  [ "$(id -u)" -eq 0 ] || return 0
  [[ ${SUDO_UID:-} =~ ^[0-9]+$ && ${SUDO_GID:-} =~ ^[0-9]+$ ]] || return 0
  [ "$SUDO_UID" -ne 0 ] || return 0
  [ "$(stat -c %u .)" = "$SUDO_UID" ] || return 0
  [ -e "$dir" ] || [ -L "$dir" ] || return 0
  top=$(pwd -P)
  real=$(realpath -e -- "$dir" 2>/dev/null) || real=""
  case /$dir/ in
    //* | */../* | */-*) real="" ;;
  esac
  if [ -z "$real" ] || [ -L "$dir" ] || [[ $real != "$top"/* ]]; then
    echo "${who:-hand_back}: not handing $dir back to user $SUDO_UID: not a directory of this tree" >&2
    return 0
  fi
  # -P (the default of -R, said): no link is followed, and -h changes a link
  # itself; --from: only root's files.
  chown -R -P -h --from=0 -- "$SUDO_UID:$SUDO_GID" "$real" ||
    echo "${who:-hand_back}: could not hand all of $dir back to user $SUDO_UID" >&2
  up=$(dirname -- "$real")
  while [ "$up" != "$top" ] && [[ $up == "$top"/* ]]; do
    chown -h --from=0 -- "$SUDO_UID:$SUDO_GID" "$up" || true
    up=$(dirname -- "$up")
  done
  return 0
}
