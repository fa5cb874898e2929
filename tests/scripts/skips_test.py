#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""scripts/lib/skips.py against JUnit files shaped as ctest writes them: the
skips it accepts (a host facility of tests/host-facilities, or a reason it is
given), those it refuses, and what it prints. And --list under real ctest
runs, in a small CMake project whose CTestCustom.cmake is
cmake/SkipReasons.cmake's, as the build's: each skipped test's reason below
ctest's summary, from the run's JUnit file or from ctest's log, never from an
earlier run's."""

import os
import shutil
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


# The small project: a GoogleTest-like case that skips (ctest tells it by its
# output), a check that skips by exit status alone, one that passes and one
# that fails.
PROJECT = """cmake_minimum_required(VERSION 3.25)
project(skips NONE)
enable_testing()
include("{root}/cmake/SkipReasons.cmake")
add_test(NAME G.Skips COMMAND sh "${{CMAKE_SOURCE_DIR}}/gtest-skip.sh")
set_tests_properties(G.Skips PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
add_test(NAME S.Status COMMAND sh "${{CMAKE_SOURCE_DIR}}/status-skip.sh")
add_test(NAME P.Passes COMMAND sh -c true)
add_test(NAME F.Fails COMMAND sh -c false)
set_tests_properties(S.Status P.Passes F.Fails PROPERTIES SKIP_RETURN_CODE 77)
netprobe_ctest_custom()
"""
GTEST_SKIP = """echo '[ RUN      ] G.Skips'
echo './tests/g.cpp:12: Skipped'
echo 'host lacks Landlock ABI: the row needs 4'
echo '[  SKIPPED ] G.Skips (0 ms)'
"""
STATUS_SKIP = """echo 'check-thing: looking for the tool'
echo 'check-thing: SKIP: no tool here'
exit 77
"""
WHY = "Why the tests above did not run:"


@unittest.skipUnless(shutil.which("cmake") and shutil.which("ctest"), "needs cmake and ctest")
class ListUnderCtest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="netprobe-skips-test.")
        src = os.path.join(cls.dir, "src")
        os.makedirs(src)
        for name, text in (("CMakeLists.txt", PROJECT.format(root=ROOT)), ("gtest-skip.sh", GTEST_SKIP),
                           ("status-skip.sh", STATUS_SKIP)):
            with open(os.path.join(src, name), "w", encoding="utf-8") as f:
                f.write(text)
        cls.build = os.path.join(cls.dir, "build")
        subprocess.run(["cmake", "-S", src, "-B", cls.build], capture_output=True, check=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def ctest(self, *args):
        """ctest's exit status, and what it printed from its summary on."""
        run = subprocess.run(["ctest", "--test-dir", self.build, *args], capture_output=True, text=True, timeout=120,
                             check=False)
        out = run.stdout
        return run.returncode, out[out.find("tests passed"):], run.stderr

    def test_runs(self):
        # (what, ctest's arguments, its exit status, lines that must follow
        # ctest's list, line starts that must not be there), in this order:
        # each run leaves ctest's files to the next.
        g = "\tG.Skips: host lacks Landlock ABI: the row needs 4"
        s = "\tS.Status: check-thing: SKIP: no tool here"
        rows = [
            ("a plain run: the skip told by its output, and the one by exit status", [], 8, [WHY, g, s],
             ["\tP.Passes", "\tF.Fails"]),
            ("a run that writes its JUnit file", ["--output-junit", "ctest-results.xml"], 8, [WHY, g, s],
             ["\tP.Passes", "\tF.Fails"]),
            ("a later plain run reads its own log, not the earlier run's JUnit file", ["-R", "^[GP]\\."], 0, [WHY, g],
             ["\tS.Status", "\tP.Passes"]),
            ("a run in which nothing skipped prints nothing of it", ["-R", "^P\\."], 0, [], [WHY]),
            ("a test that fails is no skip", ["-R", "^F\\."], 8, [], [WHY]),
            ("a test that skips after passing before is one", ["-R", "^[SP]\\."], 0, [WHY, s], ["\tP.Passes"]),
        ]
        for what, args, code, present, absent in rows:
            with self.subTest(what):
                status, out, err = self.ctest(*args)
                self.assertEqual(status, code, out + err)
                lines = out.splitlines()
                if present:
                    self.assertIn(present[0], lines, out)
                    start = lines.index(present[0])
                    self.assertEqual(lines[start:start + len(present)], present, out)
                for text in absent:
                    self.assertFalse([line for line in lines if line.startswith(text)], f"{text!r} in:\n{out}")

    def test_nothing_to_read_is_silent_and_fails_no_run(self):
        with tempfile.TemporaryDirectory() as empty:
            run = subprocess.run([sys.executable, SKIPS, "--list", empty], capture_output=True, text=True, check=False)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))


if __name__ == "__main__":
    unittest.main()
