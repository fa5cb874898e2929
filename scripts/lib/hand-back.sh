# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by scripts/setup and scripts/test, which build and test in the work
# tree: run by sudo, they give what they made there back to the user who ran
# sudo, so that the user can build and run the tests in it as themselves
# afterwards (doc/hacking.md).
#
#   hand_back DIR   when run as root by sudo (SUDO_UID and SUDO_GID numeric,
#                   SUDO_UID not 0), gives DIR and everything under it that
#                   root owns to SUDO_UID:SUDO_GID, and so each directory
#                   above DIR up to the working directory (DIR relative:
#                   build/test hands back build too) that root owns; anywhere
#                   else it does nothing. What another user owns stays
#                   theirs; a symbolic link changes owner itself, never what
#                   it leads to, and a DIR that is one is refused with a line
#                   on standard error. Returns 0 (a failure to hand back is
#                   said, and is not the script's).

hand_back() {
  local dir=$1 up
  [ "$(id -u)" -eq 0 ] || return 0
  [[ ${SUDO_UID:-} =~ ^[0-9]+$ && ${SUDO_GID:-} =~ ^[0-9]+$ ]] || return 0
  [ "$SUDO_UID" -ne 0 ] || return 0
  [ -e "$dir" ] || [ -L "$dir" ] || return 0
  if [ -L "$dir" ]; then
    echo "${who:-hand_back}: not handing $dir back to user $SUDO_UID: it is a symbolic link" >&2
    return 0
  fi
  # -P (the default of -R, said): no link is followed, and -h changes a link
  # itself; --from: only root's files.
  chown -R -P -h --from=0 -- "$SUDO_UID:$SUDO_GID" "$dir" ||
    echo "${who:-hand_back}: could not hand all of $dir back to user $SUDO_UID" >&2
  case $dir in
    /* | ../* | */../* | */.. | ..) return 0 ;;
  esac
  up=$(dirname -- "$dir")
  while [ "$up" != . ] && [ "$up" != / ]; do
    [ -L "$up" ] || chown -h --from=0 -- "$SUDO_UID:$SUDO_GID" "$up" || true
    up=$(dirname -- "$up")
  done
  return 0
}
