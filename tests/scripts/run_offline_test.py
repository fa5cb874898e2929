#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""scripts/run before a first build on a machine that cannot reach the
Debian archive, as `sudo unshare --net ./scripts/run` runs it: the build
dependencies are missing, so it runs apt-get, which finds no network. It
must say so in one line and exit 1, a status of scripts/lib/cli.sh, not
apt's 100 and its lines.

The run is real but for what the machine has: dpkg's database and apt's
state are empty ones of the test's (DPKG_ADMINDIR, and APT_CONFIG pointing
apt's lists, cache, status and logs into a scratch directory), so every
build dependency is missing and the host's apt lists stay as they are; apt
reads the host's sources, which in a new network namespace it cannot reach.
Needs root (apt-get and unshare); elsewhere exits 77, saying why."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def listing(top):
    """Every path under `top` with its size and time of change."""
    seen = {}
    for base, subdirs, files in os.walk(top):
        for name in subdirs + files:
            st = os.lstat(os.path.join(base, name))
            seen[os.path.join(base, name)] = (st.st_size, st.st_mtime_ns)
    return seen


class Offline(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="netprobe-run-offline.")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        # A copy of the tree, so that no build could land in the real one.
        self.tree = os.path.join(self.dir, "tree")
        shutil.copytree(ROOT, self.tree, symlinks=True, ignore=shutil.ignore_patterns(".git", "build"))
        admin = os.path.join(self.dir, "dpkg")
        for d in ("updates", "info"):
            os.makedirs(os.path.join(admin, d))
        open(os.path.join(admin, "status"), "w", encoding="utf-8").close()
        state = os.path.join(self.dir, "apt")
        for d in ("lists/partial", "cache/archives/partial", "log"):
            os.makedirs(os.path.join(state, d))
        self.config = os.path.join(self.dir, "apt.conf")
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(f'Dir::State "{state}";\nDir::State::Lists "{state}/lists";\n'
                    f'Dir::State::status "{admin}/status";\nDir::Cache "{state}/cache";\n'
                    f'Dir::Log "{state}/log";\nAPT::Sandbox::User "root";\n')
        self.env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": self.dir,
                    "LC_ALL": "C", "DPKG_ADMINDIR": admin, "APT_CONFIG": self.config}

    def test_says_the_archive_cannot_be_reached(self):
        lists = "/var/lib/apt/lists"
        before = listing(lists)
        run = subprocess.run(["unshare", "--net", os.path.join(self.tree, "scripts", "run")], env=self.env,
                             capture_output=True, text=True, timeout=600, check=False)
        lines = run.stderr.splitlines()
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stdout, "", "netprobe must not have run")
        # Its own lines alone: what it installs, then why it cannot.
        self.assertEqual(len(lines), 2, run.stderr)
        self.assertRegex(lines[0], r"^setup: installing cmake ")
        # apt's reason names the archive's URL: a fetch that failed, or a
        # repository without a Release file (as behind a proxy that is gone).
        self.assertRegex(lines[1], r"^setup: cannot reach the Debian archive: (.+ \(\S+://\S+\)"
                                   r"|The repository '\S+://.+' does not have a Release file\.)$")
        self.assertFalse([line for line in lines if re.match(r"^[WEN]: ", line)], "apt's own lines")
        self.assertFalse(os.path.exists(os.path.join(self.tree, "build", "release", "src", "netprobe")))
        self.assertEqual(listing(lists), before, "the host's apt lists changed")


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("run_offline_test: needs root (apt-get, unshare --net)")
        sys.exit(77)
    if subprocess.run(["unshare", "--net", "true"], capture_output=True, check=False).returncode != 0:
        print("run_offline_test: cannot make a network namespace here")
        sys.exit(77)
    unittest.main()
