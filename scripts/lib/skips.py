#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Usage: scripts/lib/skips.py BUILD_DIR [--accept REASON]...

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
"""

import os
import re
import sys
import xml.etree.ElementTree as ET

# A run leaves no compiled copy beside the sources, in the work tree.
sys.dont_write_bytecode = True
import cli  # noqa: E402

FACILITIES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "host-facilities")
RESULTS = "ctest-results.xml"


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


def skipped(results):
    """(name, reason) of each test that the JUnit file `results` has as not run."""
    found = []
    for case in ET.parse(results).getroot().iter("testcase"):
        if case.find("skipped") is None and case.get("status") not in ("notrun", "disabled"):
            continue
        out = case.findtext("system-out") or ""
        # gtest_discover_tests names a parameterised case "NAME  # GetParam() = ...".
        name = re.sub(r"\s+# GetParam\(\) = .*", "", case.get("name", "?"))
        found.append((name, reason(out)))
    return found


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
    args = parser.parse_args(argv)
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
