#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Usage: scripts/lib/exchange-dirs.py NEW DIR

Puts the directory NEW in the place of DIR in one rename(2), for
scripts/publish: a reader of DIR sees either the old tree or the new one,
whole, and never a mix nor no DIR at all. When DIR exists, the two are
exchanged (renameat2 with RENAME_EXCHANGE), so that NEW then names the old
tree, for the caller to remove or to exchange back; when DIR does not
exist, NEW is renamed to it (RENAME_NOREPLACE: a DIR made meanwhile is not
replaced). Both must be on one file system, and DIR's file system must
know the exchange (ext4, xfs, btrfs and tmpfs do): where it does not, it
fails and changes nothing.

Exits 0 when done, 1 when the rename failed (the reason on standard
error), 2 on wrong arguments.
"""

import ctypes
import errno
import os
import sys

sys.dont_write_bytecode = True
import cli  # noqa: E402

AT_FDCWD = -100
RENAME_NOREPLACE = 1
RENAME_EXCHANGE = 2


def main(argv):
    parser = cli.parser(__doc__)
    parser.add_argument("new")
    parser.add_argument("dir")
    args = parser.parse_args(argv[1:])
    if not os.path.isdir(args.new) or os.path.islink(args.new):
        parser.error(f"NEW {args.new} is not a directory")
    exists = os.path.lexists(args.dir)
    if exists and (not os.path.isdir(args.dir) or os.path.islink(args.dir)):
        parser.error(f"DIR {args.dir} is not a directory")
    libc = ctypes.CDLL(None, use_errno=True)
    flags = RENAME_EXCHANGE if exists else RENAME_NOREPLACE
    if libc.renameat2(AT_FDCWD, os.fsencode(args.new), AT_FDCWD, os.fsencode(args.dir), flags) != 0:
        err = ctypes.get_errno()
        why = os.strerror(err)
        if err == errno.EINVAL and exists:
            why += " (this file system cannot exchange two directories in one step)"
        print(f"exchange-dirs.py: cannot put {args.new} in the place of {args.dir}: {why}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
