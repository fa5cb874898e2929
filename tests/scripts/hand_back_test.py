#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""scripts/lib/hand-back.sh's hand_back, which scripts/setup and scripts/test
run on their build directory when sudo runs them: what it gives to the sudo
user, and what it must leave as it is, a system directory above all, whatever
path or link the user hands it. Each case is a scratch tree (its top owned by
the sudo user, or not), files in it owned by root or by another user, a link
leading out of it to a root-owned directory, and one call, as root, with the
environment sudo sets or not. Needs root (chown); elsewhere exits 77, saying
why."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
LIB = os.path.join(ROOT, "scripts", "lib", "hand-back.sh")
USER, OTHER = 65534, 65533


def owner(path):
    return os.lstat(path).st_uid


class HandBack(unittest.TestCase):
    def layout(self, top_owner):
        """A scratch tree: build/test with a file of root's, one of another
        user's and a link to `outside`, a root-owned directory beside the
        tree; build/evil, a link to `outside` too."""
        base = tempfile.mkdtemp(prefix="netprobe-hand-back.")
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        tree, outside = os.path.join(base, "tree"), os.path.join(base, "outside")
        os.makedirs(os.path.join(tree, "build", "test", "sub"))
        os.makedirs(outside)
        open(os.path.join(outside, "system-file"), "w", encoding="utf-8").close()
        for name in ("sub/root-file", "other-file"):
            open(os.path.join(tree, "build", "test", name), "w", encoding="utf-8").close()
        os.chown(os.path.join(tree, "build", "test", "other-file"), OTHER, OTHER)
        os.symlink(outside, os.path.join(tree, "build", "test", "out"))
        os.symlink(outside, os.path.join(tree, "build", "evil"))
        os.chown(tree, top_owner, top_owner)
        return tree, outside

    def hand_back(self, tree, dir_, sudo=True):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "who": "test"}
        if sudo:
            env.update(SUDO_UID=str(USER), SUDO_GID=str(USER))
        # hand_back is a shell function: the library sourced, then one call.
        run = subprocess.run(["bash", "-c", '. "$0" && hand_back "$1"', LIB, dir_], cwd=tree, env=env,
                             capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stderr

    def test_cases(self):
        # (what, the top's owner, DIR, whether sudo ran it, who then owns
        # build and build/test/sub/root-file, whether a refusal is said)
        rows = [
            ("the build directory and the one above it", USER, "build/test", True, USER, True, False),
            ("not run by sudo: nothing", USER, "build/test", False, 0, False, False),
            ("a tree that is not the sudo user's: nothing", 0, "build/test", True, 0, False, False),
            # (OUTSIDE: the scratch directory beside the tree, so that a
            # broken hand_back can only harm the scratch files.)
            ("an absolute path is refused", USER, "OUTSIDE", True, 0, False, True),
            ("a path that climbs out is refused", USER, "build/../../tree/build/test", True, 0, False, True),
            ("a link out of the tree is refused", USER, "build/evil", True, 0, False, True),
            ("a path through a link out of the tree is refused", USER, "build/evil/.", True, 0, False, True),
        ]
        for what, top, dir_, sudo, build_owner, handed, refused in rows:
            with self.subTest(what):
                tree, outside = self.layout(top)
                err = self.hand_back(tree, outside if dir_ == "OUTSIDE" else dir_, sudo)
                test = os.path.join(tree, "build", "test")
                self.assertEqual(owner(os.path.join(tree, "build")), build_owner)
                self.assertEqual(owner(os.path.join(test, "sub", "root-file")), USER if handed else 0)
                self.assertEqual(owner(os.path.join(test, "sub")), USER if handed else 0)
                # Never another user's file, nor anything outside the tree.
                self.assertEqual(owner(os.path.join(test, "other-file")), OTHER)
                self.assertEqual(owner(outside), 0)
                self.assertEqual(owner(os.path.join(outside, "system-file")), 0)
                # A link inside changes owner itself.
                self.assertEqual(owner(os.path.join(test, "out")), USER if handed else 0)
                self.assertEqual(bool(err), refused, err)
                if refused:
                    self.assertIn("not handing", err)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("hand_back_test: needs root (chown)")
        sys.exit(77)
    unittest.main()
