#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""scripts/lib/skips.py against JUnit files shaped as ctest writes them: the
skips it accepts (a host facility of tests/host-facilities, or a reason it is
given), those it refuses, and what it prints."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SKIPS = os.path.join(ROOT, "scripts", "lib", "skips.py")


def gtest_skip(name, message):
    """A GoogleTest case that skipped, as ctest records it."""
    return f"""<testcase name="{name}" classname="{name}" time="0.01" status="notrun">
  <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
  <system-out>Running main() from ./googletest/src/gtest_main.cc
Note: Google Test filter = {name}
[ RUN      ] {name}
./tests/confine_test.cpp:579: Skipped
{message}
[  SKIPPED ] {name} (8 ms)
[==========] 1 test from 1 test suite ran. (8 ms total)
[  PASSED  ] 0 tests.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] {name}
</system-out>
</testcase>"""


def script_skip(name, lines):
    """A script that exited 77 (SKIP_RETURN_CODE), its reason last."""
    out = "\n".join(lines)
    return f"""<testcase name="{name}" classname="{name}" time="0.01" status="notrun">
  <skipped message="SKIP_RETURN_CODE=77"/>
  <system-out>{out}
</system-out>
</testcase>"""


PASSED = """<testcase name="A.Passes" classname="A.Passes" time="0.01" status="run">
  <system-out>[ RUN      ] A.Passes
[       OK ] A.Passes (0 ms)
</system-out>
</testcase>"""

I386 = "host lacks the i386 system call entry (IA32 emulation): unconfined, killed by SEGV"
LANDLOCK = "host lacks Landlock ABI: the row needs 4, this kernel has 2"


class Skips(unittest.TestCase):
    def judge(self, cases, *args):
        """skips.py's exit status and output for a build whose results hold `cases`."""
        with tempfile.TemporaryDirectory() as build:
            if cases is not None:
                with open(os.path.join(build, "ctest-results.xml"), "w", encoding="utf-8") as f:
                    f.write('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)">\n')
                    f.write("\n".join(cases))
                    f.write("\n</testsuite>\n")
            run = subprocess.run([sys.executable, SKIPS, build, *args], capture_output=True, text=True, check=False)
            return run.returncode, run.stdout.splitlines(), run.stderr

    def test_rows(self):
        # (what, cases, extra arguments, exit status, lines printed)
        rows = [
            ("nothing skipped: silent", [PASSED], [], 0, []),
            (
                "host facilities are accepted, with their reasons",
                [PASSED, gtest_skip("Table/OtherAbi.KillsTheProcess/i386_int80_getpid", I386),
                 gtest_skip("Table/Denied.FailsWithItsError/bind_tcp_port", LANDLOCK)],
                [],
                0,
                [f"accepted Table/OtherAbi.KillsTheProcess/i386_int80_getpid: {I386}",
                 f"accepted Table/Denied.FailsWithItsError/bind_tcp_port: {LANDLOCK}"],
            ),
            (
                "a skip of the project's own is refused beside an accepted one",
                [gtest_skip("T.Host", I386), gtest_skip("T.Http2", "libcurl built without HTTP/2")],
                [],
                1,
                [f"accepted T.Host: {I386}", "refused T.Http2: libcurl built without HTTP/2"],
            ),
            (
                "a reason it is given is accepted",
                [gtest_skip("T.Http2", "libcurl built without HTTP/2")],
                ["--accept", "libcurl built without HTTP/2"],
                0,
                ["accepted T.Http2: libcurl built without HTTP/2"],
            ),
            (
                "a facility not on the list is refused",
                [gtest_skip("T.Seccomp", "host lacks seccomp filters: not in force")],
                [],
                1,
                ["refused T.Seccomp: host lacks seccomp filters: not in force"],
            ),
            (
                "a listed facility's name must end where the list's does",
                [gtest_skip("T.Near", "host lacks Landlock ABIs of every kind")],
                [],
                1,
                ["refused T.Near: host lacks Landlock ABIs of every kind"],
            ),
            (
                "the reason must begin the message",
                [gtest_skip("T.Inside", "why: " + I386)],
                [],
                1,
                [f"refused T.Inside: why: {I386}"],
            ),
            (
                "a script's skip: its last line is the reason",
                [script_skip("package.scan", ["check-scan: looking for Trivy", "check-scan: SKIP: no Trivy"])],
                [],
                1,
                ["refused package.scan: check-scan: SKIP: no Trivy"],
            ),
        ]
        for what, cases, args, status, lines in rows:
            with self.subTest(what):
                got_status, got_lines, err = self.judge(cases, *args)
                self.assertEqual((got_status, got_lines), (status, lines), err)

    def test_no_results_is_an_error_not_a_pass(self):
        status, lines, err = self.judge(None)
        self.assertEqual((status, lines), (2, []))
        self.assertIn("cannot read the skipped tests", err)


if __name__ == "__main__":
    unittest.main()
