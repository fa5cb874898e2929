#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Usage: scripts/lib/skips.py BUILD_DIR [--accept REASON]...
       scripts/lib/skips.py --list BUILD_DIR

The one reader of a ctest run's skipped tests, and the judge of them.
Reads BUILD_DIR/ctest-results.xml, the JUnit file that scripts/test and
scripts/build-static --test write there on each run of the suite, and the
list of host facilities, tests/host-facilities. A skipped test is accepted when its reason
is "host lacks FACILITY: ..." for a FACILITY on that list, or begins with one
of the REASONs given; any other skip is refused.

Prints a line per skipped test, "accepted NAME: REASON" or "refused NAME:
REASON", and nothing when none was skipped. Exits 0 when every skip was
accepted, 1 when one was refused, 2 on wrong arguments or when the results
cannot be read.

With --list, it tells why each test of the ctest run that has just ended in
BUILD_DIR was skipped: ctest runs it so after every run there, and --before
at the start of each (CTestCustom.cmake, which cmake/SkipReasons.cmake
writes), below ctest's own summary, which names the skipped tests without
their reasons. Prints, when a test was skipped, "Why the tests above did
not run:" and a line per test, a tab, "NAME: REASON". It reads the run's
JUnit file when the run wrote one (ctest --output-junit ctest-results.xml,
as the scripts run it), else the run's log,
Testing/Temporary/LastTest.log(.tmp), which holds each test's output but not
whether it skipped: a test that ctest skips by its output
(SKIP_REGULAR_EXPRESSION, as GoogleTest's cases) is told by that output, one
that ctest skips by its exit status alone (SKIP_RETURN_CODE) by ctest's cost
data (Testing/Temporary/CTestCostData.txt), in which a run counts each test
that passed and names each that failed, against the copy --before kept.
--list and --before always exit 0 but on wrong arguments: they only tell,
and a failure would fail the run.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

# A run leaves no compiled copy beside the sources, in the work tree.
sys.dont_write_bytecode = True
import cli  # noqa: E402

FACILITIES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "host-facilities")
RESULTS = "ctest-results.xml"
# ctest's log of the run: .tmp while the run is on (when ctest runs the
# post-test command), renamed at its end.
LOGS = [os.path.join("Testing", "Temporary", "LastTest.log.tmp"), os.path.join("Testing", "Temporary", "LastTest.log")]
# Bounds on what is read of a log, whatever it holds.
MAX_LOG = 256 << 20


def facilities(path=FACILITIES):
    """The list's facilities, without its comments and blank lines."""
    with open(path, encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


def reason(output):
    """Why a test skipped, from what it printed: GoogleTest's message (the
    lines after "FILE:LINE: Skipped"), else the last line, where the project's
    scripts say why they exit 77."""
    lines = [line.rstrip() for line in output.splitlines()]
    for i, line in enumerate(lines):
        if re.search(r":\d+: Skipped$", line):
            said = []
            for more in lines[i + 1:]:
                if more.startswith("[  SKIPPED ]"):
                    break
                if more:
                    said.append(more.strip())
            if said:
                return " ".join(said)
    lines = [line for line in lines if line and not line.startswith("[")]
    return lines[-1].strip() if lines else "(it said nothing)"


def plain(name):
    """gtest_discover_tests names a parameterised case "NAME  # GetParam() = ..."."""
    return re.sub(r"\s+# GetParam\(\) = .*", "", name)


def skipped(results):
    """(name, reason) of each test that the JUnit file `results` has as not run."""
    found = []
    for case in ET.parse(results).getroot().iter("testcase"):
        if case.find("skipped") is None and case.get("status") not in ("notrun", "disabled"):
            continue
        out = case.findtext("system-out") or ""
        found.append((plain(case.get("name", "?")), reason(out)))
    return found


def logged(log):
    """(name, output) of each test in ctest's log `log`, in the log's order.
    A test's entry starts with "N/M Testing: NAME" and its output lies
    between "Output:" with a rule under it and "<end of output>"."""
    with open(log, encoding="utf-8", errors="replace") as f:
        text = f.read(MAX_LOG)
    found = []
    for m in re.finditer(r"^\d+/\d+ Testing: (.*)\n(?:.*\n)*?Output:\n-+\n((?:.*\n)*?)<end of output>$", text, re.M):
        found.append((m.group(1), m.group(2)))
    return found


def tests_of(build):
    """The tests that ctest has in `build`, as ctest --show-only=json-v1
    lists them (its "tests"), less those that the build's CTestCustom.cmake
    leaves out. ctest is run on a copy of the build's CTestTestfile.cmake
    files alone: a ctest run in `build` itself would write over the log of
    a run going on there (this one's, or the suite's that runs a test that
    calls this) and run the post-test command again."""
    with tempfile.TemporaryDirectory(prefix="netprobe-ctest-list.") as copy:
        dirs = [""]
        while dirs:
            sub = dirs.pop()
            with open(os.path.join(build, sub, "CTestTestfile.cmake"), encoding="utf-8") as f:
                text = f.read(MAX_LOG)
            os.makedirs(os.path.join(copy, sub), exist_ok=True)
            with open(os.path.join(copy, sub, "CTestTestfile.cmake"), "w", encoding="utf-8") as f:
                f.write(text)
            # CMake writes the subdirectories as subdirs("NAME"), relative.
            dirs += [os.path.join(sub, d) for d in re.findall(r'^subdirs\("([^"]+)"\)$', text, re.M)]
        custom = os.path.join(build, "CTestCustom.cmake")
        if os.path.exists(custom):
            with open(custom, encoding="utf-8") as f:
                kept = [line for line in f if line.startswith("set(CTEST_CUSTOM_TESTS_IGNORE ")]
            with open(os.path.join(copy, "CTestCustom.cmake"), "w", encoding="utf-8") as f:
                f.writelines(kept)
        run = subprocess.run(["ctest", "--test-dir", copy, "--show-only=json-v1"], capture_output=True, text=True,
                             check=True, timeout=120)
    return json.loads(run.stdout).get("tests", [])


def skip_rules(build):
    """For each test of `build` that ctest knows, by name: its
    SKIP_REGULAR_EXPRESSIONs and whether it has a SKIP_RETURN_CODE."""
    rules = {}
    for test in tests_of(build):
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        regexes = props.get("SKIP_REGULAR_EXPRESSION", [])
        rules[test["name"]] = ([regexes] if isinstance(regexes, str) else regexes, "SKIP_RETURN_CODE" in props)
    return rules


def fresh(path, than):
    """Whether `path` exists and was written since `than` was last (ctest
    writes the JUnit file after the last line of its log)."""
    try:
        return os.stat(path).st_mtime_ns >= os.stat(than).st_mtime_ns
    except OSError:
        return False


COSTS = os.path.join("Testing", "Temporary", "CTestCostData.txt")
COSTS_BEFORE = os.path.join("Testing", "Temporary", "CTestCostData.before-run")


def costs(path):
    """ctest's cost data: ({name: runs passed}, set of the last run's failed
    names). Each line is "NAME RUNS COST" (NAME may hold spaces), then "---"
    and a failed test's name a line."""
    runs, failed = {}, set()
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read(MAX_LOG).splitlines()
    except FileNotFoundError:
        return runs, failed
    if "---" in lines:
        failed = set(lines[lines.index("---") + 1:])
        lines = lines[:lines.index("---")]
    for line in lines:
        parts = line.rsplit(" ", 2)
        if len(parts) == 3 and parts[1].isdigit():
            runs[parts[0]] = int(parts[1])
    return runs, failed


def before_run(build):
    """--before: keeps ctest's cost data as it is before a run (ctest runs
    this first, CTEST_CUSTOM_PRE_TEST), for the list after it."""
    src, dest = os.path.join(build, COSTS), os.path.join(build, COSTS_BEFORE)
    try:
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        runs, _ = costs(src)
        with open(dest + ".new", "w", encoding="utf-8") as f:
            f.writelines(f"{name} {n} 0\n" for name, n in runs.items())
        os.replace(dest + ".new", dest)
    except OSError as e:
        print(f"skips.py: cannot keep ctest's cost data: {e}", file=sys.stderr)
    return 0


def run_skips(build):
    """(name, reason) of each test skipped in the run that ended last in
    `build`. From the run's JUnit file where it wrote one; else from ctest's
    log, which holds each test's output but not its outcome: a test that
    ctest skips by its output (SKIP_REGULAR_EXPRESSION) is told by that; one
    that it skips by its exit status alone (SKIP_RETURN_CODE) by ctest's
    cost data, where a run adds one to each test that passed and names each
    that failed: a test of the log that neither passed nor failed was
    skipped."""
    log = next((os.path.join(build, p) for p in LOGS if os.path.exists(os.path.join(build, p))), None)
    results = os.path.join(build, RESULTS)
    if log is None:
        return skipped(results) if os.path.exists(results) else []
    if fresh(results, log):
        return skipped(results)
    ran = logged(log)
    if not ran:
        return []
    rules = skip_rules(build)
    # In ctest's order of the tests, not the order in which they ended.
    order = {name: i for i, name in enumerate(rules)}
    ran.sort(key=lambda t: order.get(t[0], len(order)))
    before, _ = costs(os.path.join(build, COSTS_BEFORE))
    after, failed = costs(os.path.join(build, COSTS))
    found = []
    for name, out in ran:
        regexes, by_status = rules.get(name, ([], False))
        # CMake's regular expressions, as these use them, read the same in Python's.
        if any(re.search(r, out) for r in regexes):
            found.append((plain(name), reason(out)))
        elif by_status and not regexes and name not in failed and after.get(name, 0) <= before.get(name, 0):
            found.append((plain(name), reason(out)))
    return found


def list_skips(build):
    """--list: prints why each test of the last run in `build` was skipped."""
    try:
        found = run_skips(build)
    except (OSError, ET.ParseError, ValueError, subprocess.SubprocessError) as e:
        print(f"skips.py: cannot tell why tests were skipped: {e}", file=sys.stderr)
        return 0
    if found:
        print("Why the tests above did not run:")
        for name, why in found:
            print(f"\t{name}: {why}")
    return 0


def accepted(why, known, extra):
    """Whether the skip's reason `why` names a host facility of `known`, or
    begins with one of `extra`."""
    for facility in known:
        head = "host lacks " + facility
        if why.startswith(head) and why[len(head):len(head) + 1] in (":", " "):
            return True
    return any(why.startswith(e) for e in extra)


def main(argv):
    parser = cli.parser(__doc__)
    parser.add_argument("build", metavar="BUILD_DIR")
    parser.add_argument("--accept", action="append", default=[], metavar="REASON")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--before", action="store_true")
    args = parser.parse_args(argv)
    if args.list or args.before:
        if args.accept or (args.list and args.before):
            parser.error("--list and --before take nothing more")
        return list_skips(args.build) if args.list else before_run(args.build)
    build, extra = args.build, args.accept
    results = os.path.join(build, RESULTS)
    try:
        known = facilities()
        found = skipped(results)
    except (OSError, ET.ParseError) as e:
        print(f"skips.py: cannot read the skipped tests: {e}", file=sys.stderr)
        return 2
    refused = 0
    for name, why in found:
        ok = accepted(why, known, extra)
        refused += not ok
        print(f"{'accepted' if ok else 'refused'} {name}: {why}")
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
