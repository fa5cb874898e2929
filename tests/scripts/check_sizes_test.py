#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""scripts/check-sizes against static builds made up for it (a tarball and
a docker-archive of given sizes, and the files scripts/lib/buildinfo.py
reads) and size tables written for each case: which figures hold at the
decimals stated, what differs, what is not checked, --update, and the
table of doc/static-build.md itself against scripts/lib/image-limits.sh."""

import io
import json
import os
import random
import re
import subprocess
import tarfile
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CHECK = os.path.join(ROOT, "scripts", "check-sizes")
LIMITS = os.path.join(ROOT, "scripts", "lib", "image-limits.sh")
HEAD = ("| Built on | for | binary, stripped | image, uncompressed | image limit | layer, gzip | layer limit |\n"
        "|---|---|---:|---:|---:|---:|---:|\n")
# The made-up binary: this many random bytes, which gzip cannot shrink, then
# zeros up to its size; beside it in the image, a CA bundle of zeros.
RANDOM, BUNDLE = 200_000, 20_000


def tar(entries):
    """An uncompressed tar of (name, bytes) in memory."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def make_build(path, version_id, machine, binary_size):
    """A static build directory as scripts/check-sizes reads it; returns the
    size of its image's layer uncompressed."""
    os.makedirs(os.path.join(path, "CMakeFiles", "3.25.1"))
    with open(os.path.join(path, "CMakeCache.txt"), "w", encoding="utf-8") as f:
        f.write("CMAKE_PROJECT_VERSION:STATIC=1.0.0\nNETPROBE_STATIC:BOOL=ON\n")
    with open(os.path.join(path, "CMakeFiles", "3.25.1", "CMakeSystem.cmake"), "w", encoding="utf-8") as f:
        f.write(f'set(CMAKE_SYSTEM_PROCESSOR "{machine}")\n')
    with open(os.path.join(path, "os-release"), "w", encoding="utf-8") as f:
        f.write(f'ID=debian\nVERSION_ID="{version_id}"\n')
    binary = random.Random(binary_size).randbytes(RANDOM) + bytes(binary_size - RANDOM)
    stem = f"netprobe-1.0.0-linux-{machine}"
    with tarfile.open(os.path.join(path, stem + ".tar.gz"), "w:gz", compresslevel=1) as t:
        for name, data in ((f"{stem}/netprobe", binary), (f"{stem}/LICENSE", b"MIT\n")):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    layer = tar([("netprobe", binary), ("etc/ssl/certs/ca-certificates.crt", bytes(BUNDLE))])
    manifest = [{"Config": "config.json", "RepoTags": ["localhost/netprobe:1.0.0"], "Layers": ["layer.tar"]}]
    archive = tar([("config.json", b"{}"), ("layer.tar", layer),
                   ("manifest.json", json.dumps(manifest, separators=(",", ":")).encode())])
    with open(os.path.join(path, stem + ".image.tar"), "wb") as f:
        f.write(archive)
    return len(layer)


def limits(release, machine):
    """The two limit cells of image-limits.sh for a row: "6 MB", or "none"."""
    out = subprocess.run(["bash", "-c", '. "$0"; image_limits "$1" "$2" && echo "$image_max $layer_gz_max"',
                          LIMITS, release, machine], capture_output=True, text=True).stdout.split()
    if not out:
        return ["none", "none"]
    return [f"{int(n) / 10**6:g} MB" for n in out]


def row(built_on, machine, binary, image, layer, limit_cells=None):
    release = "debian" + re.match(r"Debian (\d+)", built_on).group(1)
    image_max, layer_max = limit_cells or limits(release, machine)
    return f"| {built_on} | {machine} | {binary} | {image} | {image_max} | {layer} | {layer_max} |\n"


def doc(*rows, head=HEAD):
    return "# Sizes\n\nIntro.\n\n## Sizes by release\n\nSome words.\n\n" + head + "".join(rows) + \
        "\nAfter the table.\n\n## Next\n\n| a | b |\n|---|---|\n| 1 | 2 |\n"


class CheckSizes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.builds = {}
        cls.layers = {}
        # name: (Debian version, machine, binary size)
        for name, facts in {"d12": ("12", "x86_64", 560_000), "low": ("12", "x86_64", 564_999),
                           "high": ("12", "x86_64", 565_000), "armel13": ("13", "armv5tel", 400_000)}.items():
            path = os.path.join(cls.tmp.name, "builds", name)
            cls.layers[name] = make_build(path, *facts)
            cls.builds[name] = path

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_check(self, text, *args, build_dir=None):
        """check-sizes' exit status, standard output and error for a doc of `text`."""
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "doc.md")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            run = subprocess.run([CHECK, "--doc", path, "--build-dir", build_dir or d, *args],
                                 capture_output=True, text=True, timeout=60)
            with open(path, encoding="utf-8") as f:
                self.written = f.read()
        return run.returncode, run.stdout, run.stderr

    def test_figures_at_the_decimals_stated(self):
        # (build, binary, image, layer as stated, whether all hold, the line
        # expected of the build)
        d12 = ("Debian 12", "x86_64")
        cases = [
            ("d12", "0.56 MB", "0.6 MB", "0.2 MB", 0, "binary 0.56 MB as stated, image 0.6 MB as stated, "
                                                      "layer 0.2 MB as stated"),
            ("d12", "0.560 MB", "0.6 MB", "0.20 MB", 0, "binary 0.560 MB as stated"),
            ("d12", "0.56 MB", "0.5 MB", "0.2 MB", 1, f"image 0.6 MB ({self.layers['d12']} bytes), "
                                                      "stated 0.5 MB: DIFFERS"),
            ("d12", "0.56 MB", "0.6 MB", "0.3 MB", 1, "stated 0.3 MB: DIFFERS"),
            ("d12", "0.561 MB", "0.6 MB", "0.2 MB", 1, "binary 0.560 MB (560000 bytes), stated 0.561 MB: DIFFERS"),
            # Rounded half up: 564,999 bytes is 0.56 MB, 565,000 is 0.57.
            ("low", "0.56 MB", "0.6 MB", "0.2 MB", 0, "binary 0.56 MB as stated"),
            ("high", "0.56 MB", "0.6 MB", "0.2 MB", 1, "binary 0.57 MB (565000 bytes), stated 0.56 MB: DIFFERS"),
            ("high", "0.565 MB", "0.6 MB", "0.2 MB", 0, "binary 0.565 MB as stated"),
            # Not measured yet: shown at one decimal, not failed.
            ("d12", "—", "0.6 MB", "0.2 MB", 0, "binary 0.6 MB (560000 bytes), not stated, image 0.6 MB as stated"),
        ]
        for build, binary, image, layer, rc, line in cases:
            with self.subTest(build=build, binary=binary, image=image, layer=layer):
                got, out, err = self.run_check(doc(row(*d12, binary, image, layer)), self.builds[build])
                self.assertEqual(got, rc, out + err)
                self.assertIn(f"Debian 12 x86_64, {self.builds[build]}: ", out)
                self.assertIn(line, out)
                self.assertEqual(out.count("DIFFERS"), rc)

    def test_rows_without_a_build_are_not_checked(self):
        text = doc(row("Debian 12", "x86_64", "0.56 MB", "0.6 MB", "0.2 MB"),
                   row("Debian 13", "x86_64", "1.0 MB", "1.0 MB", "1.0 MB"),
                   row("Debian 13", "armv5tel", "not built", "not built", "not built"))
        rc, out, err = self.run_check(text, self.builds["d12"])
        self.assertEqual(rc, 0, out + err)
        self.assertIn("Debian 13 x86_64: no build of it here: not checked", out)
        self.assertIn("Debian 13 armv5tel: not built, as stated: not checked", out)
        self.assertIn("1 builds compared, 2 rows not checked", out)

    def test_what_fails(self):
        d12 = ("Debian 12", "x86_64", "0.56 MB", "0.6 MB", "0.2 MB")
        cases = [
            # (rows, builds, a line expected)
            ("a limit that is not image-limits.sh's",
             [row(*d12, ["6.5 MB", limits("debian12", "x86_64")[1]])], [],
             "Debian 12 x86_64: image limit stated 6.5 MB, image-limits.sh has 6 MB: DIFFERS"),
            ("limits where image-limits.sh has none",
             [row("Debian 13", "armv5tel", "not built", "not built", "not built", ["5 MB", "2 MB"])], [],
             "Debian 13 armv5tel: image limit stated 5 MB, image-limits.sh has none: DIFFERS"),
            ("a build with no row", [row(*d12)], ["armel13"], "Debian 13 armv5tel, {armel13}: no row in"),
            ("a build of a row stated not built",
             [row("Debian 13", "armv5tel", "not built", "not built", "not built")], ["armel13"],
             "binary 0.4 MB (400000 bytes), stated not built: DIFFERS"),
        ]
        for what, rows, builds, line in cases:
            with self.subTest(what):
                rc, out, err = self.run_check(doc(*rows), *[self.builds[b] for b in builds])
                self.assertEqual(rc, 1, out + err)
                self.assertIn(line.format(**self.builds), out)
                self.assertIn("check-sizes: FAIL: ", out)

    def test_an_unreadable_table_or_build(self):
        d12 = row("Debian 12", "x86_64", "0.56 MB", "0.6 MB", "0.2 MB")
        cases = [
            ("no heading", doc(d12).replace("## Sizes by release", "## Sizes"), [], "no heading 'Sizes by release'"),
            ("other columns", doc(d12, head=HEAD.replace("layer, gzip", "layer")), [], "the size table's columns"),
            ("a size not in MB", doc(d12.replace("0.6 MB", "0,6 MB")), [], "'0,6 MB' is not a size in MB"),
            ("an unknown machine", doc(d12.replace("x86_64", "vax", 1)), [], "no architecture with machine 'vax'"),
            ("a row twice", doc(d12, d12), [], "more than one row for Debian 12 x86_64"),
            ("a build named that is none", doc(d12), ["/nonexistent"], "/nonexistent is not a configured build"),
        ]
        for what, text, builds, message in cases:
            with self.subTest(what):
                rc, out, err = self.run_check(text, *builds)
                self.assertEqual(rc, 2, out + err)
                self.assertIn(message, err)

    def test_update_writes_the_builds_figures_and_the_limits(self):
        text = doc(row("Debian 12", "x86_64", "—", "0.590 MB", "9.9 MB", ["1 MB", "1 MB"]),
                   row("Debian 13", "x86_64", "1.0 MB", "1.0 MB", "1.0 MB", ["none", "none"]))
        rc, out, err = self.run_check(text, "--update", self.builds["d12"])
        self.assertEqual(rc, 0, out + err)
        image = f"{self.layers['d12'] / 10**6:.3f} MB"
        expected = doc(row("Debian 12", "x86_64", "0.6 MB", image, "0.2 MB"),
                       row("Debian 13", "x86_64", "1.0 MB", "1.0 MB", "1.0 MB"))
        self.assertEqual(self.written, expected)

    def test_the_default_builds_are_those_under_the_build_dir(self):
        with tempfile.TemporaryDirectory() as base:
            os.symlink(self.builds["d12"], os.path.join(base, "static"))
            os.makedirs(os.path.join(base, "debian13", "armel-static"))  # no image: no finished build
            rc, out, err = self.run_check(doc(row("Debian 12", "x86_64", "0.56 MB", "0.6 MB", "0.2 MB")),
                                          build_dir=base)
        self.assertEqual(rc, 0, out + err)
        self.assertIn(f"Debian 12 x86_64, {os.path.join(base, 'static')}: binary 0.56 MB as stated", out)
        self.assertIn("1 builds compared", out)

    def test_the_docs_own_table_and_limits(self):
        with open(os.path.join(ROOT, "doc", "static-build.md"), encoding="utf-8") as f:
            rc, out, err = self.run_check(f.read())
        self.assertEqual(rc, 0, out + err)
        self.assertNotIn("DIFFERS", out)

    def test_command_line(self):
        run = subprocess.run([CHECK, "--help"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0)
        self.assertTrue(run.stdout.startswith("Usage: scripts/check-sizes "), run.stdout)
        for args, message in ((["--bogus"], "unknown option --bogus"), (["--doc"], "--doc needs a value")):
            run = subprocess.run([CHECK, *args], capture_output=True, text=True)
            self.assertEqual(run.returncode, 2, run.stderr)
            self.assertIn(f"check-sizes: {message}\nUsage: scripts/check-sizes ", run.stderr)
            self.assertEqual(run.stdout, "")


if __name__ == "__main__":
    unittest.main()
