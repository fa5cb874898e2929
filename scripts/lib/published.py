#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Usage: scripts/lib/published.py list [--from DIR] [--version VERSION] [--release CODENAME]... [KIND...]
       scripts/lib/published.py check [--from DIR] [--version VERSION] [--release CODENAME]... [KIND...]

The one reader of what netprobe publishes: every file that scripts/publish
ships, each made by one build step, declared with its release and platform.
A file that a build step makes and this does not name is never published,
and one that it names and the build lacks stops publishing: nothing is
taken because it happens to be there.

  list   a line for each file: KIND RELEASE ARCH PATH, PATH under DIR
         (default: build), in the order of the table below. KIND is deb,
         tarball, spdx, cdx or image (ARCH "index": every static
         platform of its release in one image index)
  check  the same, after checking that each file is there; when one is
         missing, names each missing file and the step that makes it on
         standard error, and exits 1

KIND... keeps those kinds alone, --release those releases' files alone
(bookworm, trixie; the static files and the image are trixie's). VERSION (default: the first entry of
debian/changelog) names the files. Exits 0, or 1 as above, or 2 on wrong
arguments.
"""

import os
import re
import sys

sys.dont_write_bytecode = True
import buildinfo  # noqa: E402
import cli  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The architecture the builds run on: its .debs are sbuild's, built the
# Debian way in a root of their release; the others are cross-built.
NATIVE = "amd64"

# What ships, by release. Debian 13's release architectures that the
# archive serves here: armel, ppc64el and s390x are missing because the
# mirror lists Debian 13's libc6 for them but does not serve it
# (scripts/build-arches says "not built" and why); add them here when it
# does. Debian 12's packages are built for this machine's architecture
# alone in CI (the others are cross-built for tests, scripts/test-arches).
DEBS = {"bookworm": [NATIVE], "trixie": [NATIVE, "arm64", "armhf", "riscv64"]}
# The static files and their image, built on Debian 13 alone: one binary
# runs on either release.
STATIC = {"trixie": [NATIVE, "arm64", "armhf", "riscv64"]}
# The release directory of build-arches' results.
STATIC_DIRS = {"trixie": "debian13"}
KINDS = ("deb", "tarball", "spdx", "cdx", "image")


def changelog_version():
    with open(os.path.join(ROOT, "debian", "changelog"), encoding="utf-8") as f:
        m = re.match(r"\S+ \(([^)]+)\)", f.readline())
    if not m:
        sys.exit("published.py: debian/changelog's first line names no version")
    return m.group(1)


def declared(version):
    """(kind, release, arch, path under the build directory, the step that makes it)"""
    rows = []
    for release, arches in DEBS.items():
        for arch in arches:
            if arch == NATIVE:
                path, step = f"debs/{release}/netprobe_{version}_{arch}.deb", f"scripts/build-debs {release}"
            else:
                path, step = f"{STATIC_DIRS[release]}/{arch}-deb/netprobe_{version}_{arch}.deb", "scripts/build-arches"
            rows.append(("deb", release, arch, path, step))
    for release, arches in STATIC.items():
        for arch in arches:
            machine = buildinfo.architecture(debian=arch)["machine"]
            stem = f"{STATIC_DIRS[release]}/{arch}-static/netprobe-{version}-linux-{machine}"
            for kind, suffix in (("tarball", ".tar.gz"), ("spdx", ".spdx.json"), ("cdx", ".cdx.json")):
                rows.append((kind, release, arch, stem + suffix, "scripts/build-arches"))
        rows.append(("image", release, "index", f"image/netprobe-{version}-linux.oci.tar",
                     f"scripts/build-image build/{STATIC_DIRS[release]}/*-static"))
    return rows


def main(argv):
    parser = cli.parser(__doc__)
    parser.add_argument("verb", choices=("list", "check"))
    parser.add_argument("--from", dest="build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--version")
    parser.add_argument("--release", action="append", default=[], metavar="CODENAME")
    parser.add_argument("kinds", nargs="*", metavar="KIND")
    args = parser.parse_intermixed_args(argv[1:])
    for kind in args.kinds:
        if kind not in KINDS:
            parser.error(f"{kind} is not a kind: {', '.join(KINDS)}")
    for release in args.release:
        if release not in DEBS and release not in STATIC:
            parser.error(f"{release} is not a release: {', '.join(sorted(set(DEBS) | set(STATIC)))}")
    rows = [r for r in declared(args.version or changelog_version())
            if (not args.kinds or r[0] in args.kinds) and (not args.release or r[1] in args.release)]
    missing = [r for r in rows if not os.path.isfile(os.path.join(args.build, r[3]))]
    if args.verb == "check" and missing:
        for kind, release, arch, path, step in missing:
            print(f"published.py: missing {os.path.join(args.build, path)} ({kind}, {release}, {arch}): {step} makes it",
                  file=sys.stderr)
        return 1
    for kind, release, arch, path, _ in rows:
        print(kind, release, arch, os.path.join(args.build, path))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
