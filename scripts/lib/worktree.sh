# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by the scripts that work on a copy of the sources or in a
# scratch directory: build-deb, build-debs, test-deb-releases, test-docs,
# test-publish, packaging/publish-image and scripts/lib/debian13-root.sh,
# after scripts/lib/cli.sh.
#
#   copy_worktree SRC DEST     copies the work tree of SRC into DEST (made
#                              if missing) as it is: the files git knows of,
#                              committed or not, and new ones it does not
#                              ignore, so that build directories and editor
#                              files stay out. Without git (a minimal build
#                              root), every file but build/ and .git/.
#   copy_sources SRC DEST WORKTREE
#                              DEST (made) gets SRC's committed HEAD, said
#                              on standard error with its hash, or with
#                              WORKTREE 1 its work tree (copy_worktree)
#   work_dir NAME              sets work to a new directory
#                              /var/tmp/netprobe-NAME.XXXXXX, removed at
#                              exit by work_cleanup (the EXIT trap; a
#                              script that sets its own calls it last),
#                              unless something is still mounted under it:
#                              then it is said and left in place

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

copy_sources() {
  local src=$1 dest=$2 worktree=$3
  if [ "$worktree" = 1 ]; then
    copy_worktree "$src" "$dest"
  else
    mkdir -p "$dest"
    git -C "$src" archive HEAD | tar -C "$dest" -xf -
    say "sources: HEAD, $(git -C "$src" rev-parse --short HEAD)"
  fi
}

work_dir() {
  work=$(mktemp -d "/var/tmp/netprobe-$1.XXXXXX")
  trap work_cleanup EXIT
}

work_cleanup() {
  # The roots' mounts live in namespaces that are gone by now; still,
  # nothing is ever deleted through one.
  if findmnt -rn -o TARGET | awk -v d="$work" 'index($0, d "/") == 1 || $0 == d { found = 1 } END { exit !found }'; then
    say "something is still mounted under $work; left it in place"
    return
  fi
  rm -rf --one-file-system "$work"
}
