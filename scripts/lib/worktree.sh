# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by scripts/build-deb, scripts/test-deb-releases and
# scripts/lib/debian13-root.sh.
#
#   copy_worktree SRC DEST     copies the work tree of SRC into DEST (made
#                              if missing) as it is: the files git knows of,
#                              committed or not, and new ones it does not
#                              ignore, so that build directories and editor
#                              files stay out. Without git (a minimal build
#                              root), every file but build/ and .git/.

copy_worktree() {
  local src=$1 dest=$2
  mkdir -p "$dest"
  if command -v git >/dev/null && git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$src" ls-files -z -co --exclude-standard |
      while IFS= read -r -d '' f; do
        # Files deleted but not yet committed are listed too.
        if [ -e "$src/$f" ] || [ -L "$src/$f" ]; then printf '%s\0' "$f"; fi
      done |
      tar -C "$src" --null --no-recursion -T - -cf - | tar -C "$dest" -xf -
  else
    tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$dest" -xf -
  fi
}
