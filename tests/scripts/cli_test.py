#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The scripts' command line (scripts/lib/cli.sh, scripts/lib/cli.py), on
every executable script of scripts/, scripts/lib/, scripts/static/, bench/,
packaging/, tests/packaging/ (check-* and make-test-site) and .ci/, as the
tree holds them: a new script is in the table by being there.

Each runs in a copy of the tree, from an empty directory, as an
unprivileged user, with the commands that do work (apt-get, cmake, git, id,
mkdir...) standing in as programs that note their call and fail:
  - --help exits 0, prints the header (the comment block or docstring
    after the shebang and licence line) on standard output and nothing on
    standard error; the header starts with the usage line;
  - --no-such-option exits 2 with the usage lines on standard error and
    nothing on standard output;
  - neither calls a stand-in, nor writes a file in the copy, the working
    directory, HOME or TMPDIR.
And exit status 3, "the archive lists a package but does not serve it"
(scripts/lib/packages.sh, scripts/build-static), passes through the
scripts that call what can end with it."""

import ast
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# Where the scripts are: a directory and which of its files are scripts.
PLACES = [
    ("scripts", None),
    ("scripts/lib", None),
    ("scripts/static", None),
    ("bench", None),
    ("packaging", None),
    ("tests/packaging", re.compile(r"check-.*|make-test-site\Z")),
    (".ci", None),
]

# Commands that a script runs only to do its work: none of them may run
# before it has answered --help or an unknown option.
WORK = ["apt-get", "apt-cache", "autopkgtest", "c++", "cc", "chroot", "clang", "cmake", "cp", "ctest", "curl",
        "dpkg", "dpkg-buildpackage", "dpkg-checkbuilddeps", "dpkg-deb", "dpkg-parsechangelog", "dpkg-query",
        "dpkg-source", "faketime", "g++", "gcc", "git", "hyperfine", "id", "lintian", "make", "mkdir", "mktemp",
        "mmdebstrap", "mount", "nginx", "nproc", "npm", "openssl", "piuparts", "podman", "readelf", "rm",
        "sbuild", "setpriv", "skopeo", "sudo", "systemd-analyze", "systemd-nspawn", "tar", "unshare", "useradd",
        "valgrind"]

# Those of WORK that also do a script's ordinary business once it is past
# its command line (a scratch file, a build directory).
ORDINARY = {"cp", "mkdir", "mktemp", "nproc", "readelf", "rm", "setpriv", "tar"}

NOBODY = 65534

# Scripts whose wrong command line is answered otherwise, each with its
# reason: the exit status, and what standard output starts with (the usage
# lines still go to standard error).
#   check_netprobe is a monitoring plugin: the plugins' guidelines make a
#   usage error UNKNOWN (3), and the monitor shows the plugin's standard
#   output, so the reason is there, as its one line of status.
WRONG_COMMAND_LINE = {
    "packaging/check_netprobe.in": (3, "NETPROBE UNKNOWN - unknown option --no-such-option"),
}


def scripts():
    """The executable scripts of PLACES, as paths from the top of the tree."""
    found = []
    for place, names in PLACES:
        for name in sorted(os.listdir(os.path.join(ROOT, place))):
            path = os.path.join(ROOT, place, name)
            if not os.path.isfile(path) or not os.access(path, os.X_OK):
                continue
            if names is not None and not names.match(name):
                continue
            with open(path, "rb") as f:
                if f.read(2) != b"#!":
                    continue
            found.append(os.path.join(place, name))
    return found


def header(path):
    """A script's header: a Python script's docstring, or a shell script's
    comment block after the shebang, licence line and shellcheck's
    directives, without the leading "# "."""
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        text = f.read()
    if text.startswith("#!/usr/bin/python3"):
        return ast.get_docstring(ast.parse(text), clean=False).strip("\n").split("\n")
    lines = []
    for line in text.split("\n")[1:]:
        if not line.startswith("#"):
            break
        if not lines and (line.startswith("# SPDX-License-Identifier:") or line.startswith("# shellcheck ")):
            continue
        line = re.sub(r"^# ?", "", line)
        if lines or line:
            lines.append(line)
    return lines


def usage(lines):
    """The header's first paragraph: its usage lines."""
    return lines[:lines.index("")] if "" in lines else lines


def stand_ins(directory, commands, script):
    """Writes each of `commands` into `directory` as the shell script
    `script` (which $0 names the command in)."""
    os.makedirs(directory, exist_ok=True)
    for name in commands:
        path = os.path.join(directory, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(script)
        os.chmod(path, 0o755)


def snapshot(*dirs):
    """Every file under `dirs` with its size and time of change."""
    seen = {}
    for top in dirs:
        for base, subdirs, files in os.walk(top):
            for name in subdirs + files:
                path = os.path.join(base, name)
                st = os.lstat(path)
                seen[path] = (st.st_size, st.st_mtime_ns) if not stat.S_ISDIR(st.st_mode) else None
    return seen


class Sandbox:
    """A copy of the tree and the directories a run may touch, in a
    temporary directory that an unprivileged user can read; runs a script
    there with the stand-ins first on PATH."""

    def __init__(self, stand_in_script, commands):
        self.dir = tempfile.mkdtemp(prefix="netprobe-cli-test.")
        os.chmod(self.dir, 0o755)
        self.tree = os.path.join(self.dir, "tree")
        shutil.copytree(ROOT, self.tree, symlinks=True, ignore=shutil.ignore_patterns(".git", "build"))
        self.bin = os.path.join(self.dir, "bin")
        stand_ins(self.bin, commands, stand_in_script)
        self.log = os.path.join(self.dir, "calls")
        self.cwd = os.path.join(self.dir, "cwd")
        self.home = os.path.join(self.dir, "home")
        self.tmp = os.path.join(self.dir, "tmp")
        for d in (self.cwd, self.home, self.tmp):
            os.makedirs(d)
        self.watched = (self.tree, self.cwd, self.home, self.tmp)
        if os.geteuid() == 0:
            # The runs are nobody's; whatever they may write is theirs.
            for d in (self.tree, self.cwd, self.home, self.tmp):
                for base, subdirs, files in os.walk(d):
                    for name in [base] + [os.path.join(base, n) for n in subdirs + files]:
                        os.lchown(name, NOBODY, NOBODY)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def replace(self, path, script):
        """Puts the shell script `script` at `path` of the copy."""
        full = os.path.join(self.tree, path)
        with open(full, "w", encoding="utf-8") as f:
            f.write(script)
        os.chmod(full, 0o755)

    def run(self, path, *args, env=None):
        """Runs the copy's `path` with `args`: (status, stdout, stderr, the
        stand-ins called, the files that appeared or changed)."""
        with open(self.log, "w", encoding="utf-8"):
            pass
        os.chmod(self.log, 0o666)
        before = snapshot(*self.watched)
        command = [os.path.join(self.tree, path), *args]
        if os.geteuid() == 0:
            command = ["/usr/bin/setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *command]
        environment = {"PATH": f"{self.bin}:/usr/local/bin:/usr/bin:/bin", "HOME": self.home, "TMPDIR": self.tmp,
                       "LC_ALL": "C", "STAND_IN_LOG": self.log, **(env or {})}
        run = subprocess.run(command, cwd=self.cwd, env=environment, capture_output=True, text=True,
                             timeout=60, check=False)
        after = snapshot(*self.watched)
        with open(self.log, encoding="utf-8") as f:
            calls = f.read().splitlines()
        changed = sorted(p for p in after if before.get(p, "new") != after[p])
        return run.returncode, run.stdout, run.stderr, calls, changed


# Notes its call and fails.
REFUSE = '#!/bin/sh\necho "${0##*/} $*" >>"$STAND_IN_LOG"\nexit 1\n'


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox(REFUSE, WORK)

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def test_the_tree_has_scripts(self):
        # The table below is as good as the search that fills it.
        found = scripts()
        for path in ("scripts/build-static", "scripts/lib/buildinfo.py", "scripts/static/build-libs", "bench/run",
                     "packaging/assemble", "packaging/netprobe-metrics.in", "packaging/check_netprobe.in",
                     "tests/packaging/make-test-site",
                     ".ci/run"):
            self.assertIn(path, found)
        self.assertNotIn("scripts/lib/packages.sh", found)

    def test_each_script(self):
        for path in scripts():
            lines = header(path)
            name = os.path.basename(path).removesuffix(".in")
            with self.subTest(path):
                self.assertTrue(lines and re.match(rf"Usage: (\S*/)?{re.escape(name)}( |$)", lines[0]),
                                f"the header does not start with its usage line: {lines[:1]}")
                lead = usage(lines)
                wrong_status, wrong_out = WRONG_COMMAND_LINE.get(path, (2, ""))
                # (arguments, status, standard output or what it starts
                # with, what standard error holds)
                cases = [
                    (["--help"], 0, "\n".join(lines) + "\n", ""),
                    (["-h"], 0, "\n".join(lines) + "\n", ""),
                    (["--no-such-option"], wrong_status, wrong_out, "\n".join(lead) + "\n"),
                ]
                for args, status, out, err in cases:
                    got, stdout, stderr, calls, changed = self.box.run(path, *args)
                    what = f"{path} {' '.join(args)}: standard error: {stderr}"
                    self.assertEqual(got, status, what)
                    if out and args == ["--no-such-option"]:
                        self.assertTrue(stdout.startswith(out) and stdout.count("\n") == 1, what + stdout)
                    else:
                        self.assertEqual(stdout, out, what)
                    if err:
                        self.assertIn(err, stderr, what)
                    else:
                        self.assertEqual(stderr, "", what)
                    self.assertEqual(calls, [], f"{path} {' '.join(args)} ran what does work")
                    self.assertEqual(changed, [], f"{path} {' '.join(args)} wrote files")


# The stand-ins of an archive that lists the package foo 1.0-1 but does not
# serve it: dpkg has nothing installed (everything, with STAND_IN_INSTALLED=1),
# apt-get fetches the list but gets a 404 for the package, the user is root.
UNSERVED = r'''#!/bin/sh
case ${0##*/} in
  id) [ "$1" = -u ] && { echo 0; exit 0; } ;;
  dpkg) [ "$1" = --print-architecture ] && { echo amd64; exit 0; }
        [ "$1" = --print-foreign-architectures ] && exit 0 ;;
  dpkg-query) [ "${STAND_IN_INSTALLED:-}" = 1 ] && { echo "install ok installed"; exit 0; } ;;
  apt-cache) exit 0 ;;
  apt-get)
    case " $* " in
      *" update "*) exit 0 ;;
      *" install "* | *" build-dep "*)
        echo "E: Failed to fetch http://deb.example/debian/pool/main/f/foo/foo_1.0-1_amd64.deb  404  Not Found [IP: 192.0.2.1 80]"
        exit 100 ;;
    esac ;;
esac
echo "${0##*/} $*" >>"$STAND_IN_LOG"
exit 1
'''
NOT_SERVED = "amd64 not built: foo:amd64 1.0-1 is listed by the archive but not served"
# A stage or build that stops on such a package, as packages.sh has it say.
STOPS = f'#!/bin/sh\necho "stand-in: {NOT_SERVED}" >&2\nexit 3\n'


class Unserved(unittest.TestCase):
    def test_status_3_passes_through(self):
        box = Sandbox(UNSERVED, sorted({"id", "dpkg", "dpkg-query", "apt-cache", "apt-get", *WORK} - ORDINARY))
        self.addCleanup(box.close)
        box.replace("scripts/static/build-libs", STOPS)
        # A dynamic Release build for bench/run to measure, and a static one
        # with its test machine for prove-confinement.
        dynamic = os.path.join(box.dir, "dynamic")
        static = os.path.join(box.dir, "static")
        for build, cache in ((dynamic, "CMAKE_BUILD_TYPE:STRING=Release\n"), (static, "NETPROBE_STATIC:BOOL=ON\n")):
            os.makedirs(os.path.join(build, "CMakeFiles", "3.25.1"))
            with open(os.path.join(build, "CMakeCache.txt"), "w", encoding="utf-8") as f:
                f.write(cache)
            with open(os.path.join(build, "CMakeFiles", "3.25.1", "CMakeSystem.cmake"), "w", encoding="utf-8") as f:
                f.write('set(CMAKE_SYSTEM_PROCESSOR "x86_64")\n')
            for program in ("src/netprobe", "tests/confine_test", "tests/machine/netprobe_machine_init"):
                os.makedirs(os.path.dirname(os.path.join(build, program)), exist_ok=True)
                with open(os.path.join(build, program), "w", encoding="utf-8") as f:
                    f.write("#!/bin/sh\nexit 1\n")
                os.chmod(os.path.join(build, program), 0o755)
        # (script and arguments, its environment): each needs a package the
        # archive does not serve, itself or through what it runs.
        rows = [
            (["scripts/test"], {}),
            ([".ci/run"], {}),
            (["scripts/lint"], {}),
            (["scripts/build-static"], {}),
            (["scripts/build-cross", "--arch", "arm64"], {}),
            (["scripts/build-image", "--check"], {}),
            (["scripts/check-reproducible"], {}),
            (["scripts/test-deb-releases"], {}),
            (["scripts/build-debs"], {}),
            (["scripts/make-roots"], {}),
            (["scripts/test-publish"], {}),
            (["scripts/prove-confinement", static], {}),
            # bench/run has its tools, and makes the static build, whose
            # first stage stops.
            (["bench/run", "--quick", "--dynamic", os.path.join(dynamic, "src", "netprobe")],
             {"STAND_IN_INSTALLED": "1"}),
        ]
        for command, env in rows:
            with self.subTest(" ".join(command)):
                status, _, stderr, calls, _ = box.run(*command, env=env)
                self.assertEqual(status, 3, f"standard error: {stderr}\ncalls: {calls}")
                self.assertIn(NOT_SERVED, stderr)


if __name__ == "__main__":
    unittest.main()
