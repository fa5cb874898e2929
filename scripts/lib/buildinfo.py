#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Usage: scripts/lib/buildinfo.py cache BUILD_DIR NAME
       scripts/lib/buildinfo.py arch BUILD_DIR FIELD
       scripts/lib/buildinfo.py arch --FIELD VALUE FIELD
       scripts/lib/buildinfo.py arch --list
       scripts/lib/buildinfo.py os BUILD_DIR|--host FIELD
       scripts/lib/buildinfo.py name BUILD_DIR
       scripts/lib/buildinfo.py components BUILD_DIR
       scripts/lib/buildinfo.py shell BUILD_DIR

The one reader of a build's facts, for Python and shell alike. A build
directory is a CMake build of netprobe. Its facts are read here and nowhere
else:

  cache       CMakeCache.txt's value NAME (CMAKE_PROJECT_VERSION, ...)
  arch        a FIELD of ARCHITECTURES' row of the architecture it is built
              for (CMakeSystem.cmake's CMAKE_SYSTEM_PROCESSOR); with
              --FIELD VALUE, of the row whose FIELD is VALUE (--debian arm64,
              --oci linux/amd64); --list: Debian's names, a line each
  os          a FIELD of the release it was built on (ID, VERSION_ID, ...;
              "release": ID and VERSION_ID, debian12): BUILD_DIR/os-release,
              which the binary stage copies from the host; --host reads
              /etc/os-release
  name        the shipped files' stem, netprobe-<version>-linux-<machine>
  components  BUILD_DIR/components.tsv, checked; prints nothing
  shell       the build_* variables of shell_facts() as shell assignments,
              for eval (scripts/lib/buildinfo.sh)

Each prints the one value and exits 0, or says what is missing on standard
error and exits 1; exits 2 on wrong arguments.
"""

import glob
import os
import re
import shlex
import sys

# A run leaves no compiled copy beside the sources, in the work tree.
sys.dont_write_bytecode = True
import cli  # noqa: E402

# The architectures netprobe builds for, one row each: Debian 13's release
# architectures.
#   debian    Debian's name (dpkg --print-architecture)
#   triplet   the GNU multiarch triplet (toolchain file cmake/toolchains/<triplet>.cmake)
#   machine   uname -m, CMake's CMAKE_SYSTEM_PROCESSOR: the name in the tarball's
#   oci       the image platform, os/architecture[/variant]
#   qemu      qemu-user's name for it (qemu-<qemu>-static)
#   system    qemu-system's name (qemu-system-<system>) and
#   board     the machine and options it boots Debian's kernel with
#   console   that machine's serial console, for the kernel's console=
#   kernel    the Debian architecture whose kernel runs it (armel has none
#             that boots on qemu's virt board; armhf's runs its binaries) and
#   flavour   that kernel's flavour (linux-image-<flavour>)
ARCHITECTURES = [
    {"debian": "amd64", "triplet": "x86_64-linux-gnu", "machine": "x86_64", "oci": "linux/amd64", "qemu": "x86_64",
     "system": "x86_64", "board": "-M q35", "console": "ttyS0", "kernel": "amd64", "flavour": "amd64"},
    {"debian": "arm64", "triplet": "aarch64-linux-gnu", "machine": "aarch64", "oci": "linux/arm64/v8",
     "qemu": "aarch64", "system": "aarch64", "board": "-M virt -cpu max", "console": "ttyAMA0", "kernel": "arm64",
     "flavour": "arm64"},
    {"debian": "armhf", "triplet": "arm-linux-gnueabihf", "machine": "armv7l", "oci": "linux/arm/v7", "qemu": "arm",
     "system": "arm", "board": "-M virt", "console": "ttyAMA0", "kernel": "armhf", "flavour": "armmp-lpae"},
    {"debian": "armel", "triplet": "arm-linux-gnueabi", "machine": "armv5tel", "oci": "linux/arm/v5", "qemu": "arm",
     "system": "arm", "board": "-M virt", "console": "ttyAMA0", "kernel": "armhf", "flavour": "armmp-lpae"},
    {"debian": "ppc64el", "triplet": "powerpc64le-linux-gnu", "machine": "ppc64le", "oci": "linux/ppc64le",
     "qemu": "ppc64le", "system": "ppc64", "board": "-M pseries -vga none", "console": "hvc0", "kernel": "ppc64el",
     "flavour": "powerpc64le"},
    {"debian": "riscv64", "triplet": "riscv64-linux-gnu", "machine": "riscv64", "oci": "linux/riscv64",
     "qemu": "riscv64", "system": "riscv64", "board": "-M virt", "console": "ttyS0", "kernel": "riscv64",
     "flavour": "riscv64"},
    {"debian": "s390x", "triplet": "s390x-linux-gnu", "machine": "s390x", "oci": "linux/s390x", "qemu": "s390x",
     "system": "s390x", "board": "-M s390-ccw-virtio", "console": "ttysclp0", "kernel": "s390x", "flavour": "s390x"},
]
FIELDS = ("debian", "triplet", "machine", "oci", "qemu", "system", "board", "console", "kernel", "flavour")


class Missing(Exception):
    pass


def architecture(**by):
    """The ARCHITECTURES row whose one given field (debian=, machine=, ...) matches."""
    ((field, value),) = by.items()
    for row in ARCHITECTURES:
        if row[field] == value:
            return row
    raise Missing(f"no architecture with {field} {value!r} is known (scripts/lib/buildinfo.py)")


def cache(build):
    """CMakeCache.txt's values by name."""
    path = os.path.join(build, "CMakeCache.txt")
    if not os.path.isfile(path):
        raise Missing(f"{build} is not a configured build (no CMakeCache.txt)")
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"([A-Za-z0-9_.+-]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                values[m.group(1)] = m.group(2)
    return values


def cache_value(build, name):
    values = cache(build)
    if name not in values:
        raise Missing(f"{build}/CMakeCache.txt has no {name}")
    return values[name]


def build_arch(build):
    """The ARCHITECTURES row of the build's target."""
    for path in sorted(glob.glob(os.path.join(build, "CMakeFiles", "*", "CMakeSystem.cmake"))):
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = re.match(r'set\(CMAKE_SYSTEM_PROCESSOR "(.*)"\)$', line.rstrip("\n"))
                if m:
                    return architecture(machine=m.group(1))
    raise Missing(f"{build} names no target processor (CMakeFiles/*/CMakeSystem.cmake)")


def os_release(path):
    """An os-release file's fields, unquoted as the shell would."""
    if not os.path.isfile(path):
        raise Missing(f"no {path}")
    fields = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or "=" not in line:
                continue
            key, value = line.split("=", 1)
            words = shlex.split(value)
            fields[key] = words[0] if words else ""
    # "debian12": the key of per-release tables
    fields["release"] = fields.get("ID", "") + fields.get("VERSION_ID", "")
    return fields


def build_os(build):
    """The os-release of the release the build was made on."""
    return os_release(os.path.join(build, "os-release"))


def name(build):
    """The shipped files' stem: netprobe-<version>-linux-<machine>."""
    return f"netprobe-{cache_value(build, 'CMAKE_PROJECT_VERSION')}-linux-{build_arch(build)['machine']}"


# components.tsv: one line per Debian package whose code or data the static
# build ships (scripts/static/build-binary writes it, from the link map),
# tab-separated in these columns:
#   place    binary (linked into netprobe) or image (a file beside it there)
#   package  the Debian binary package that supplied the files; for a library
#            built here, the one of its source that ships the same library
#   source   its Debian source package, and
#   version  that source's exact version: what the code is made of
#   pkgver   the binary package's own version (it differs where Debian
#            rebuilt the binary package alone: a +bN version)
#   arch     the binary package's architecture
#   origin   deb (the files as the package ships them) or built (built here
#            from Debian's source of that version, with Debian's patches)
#   files    the archives linked (libssl.a,libcrypto.a) or the image's files
#   patches  our own patches on top of Debian's, comma-separated, or -
COLUMNS = ("place", "package", "source", "version", "pkgver", "arch", "origin", "files", "patches")
_PACKAGE = re.compile(r"[a-z0-9][a-z0-9+.-]+\Z")
_VERSION = re.compile(r"([0-9]+:)?[0-9][A-Za-z0-9.+~-]*\Z")
_ARCH = re.compile(r"[a-z0-9][a-z0-9-]*\Z")
_CHECKS = (
    ("place", lambda v: v in ("binary", "image")),
    ("origin", lambda v: v in ("deb", "built")),
    ("package", _PACKAGE.match),
    ("source", _PACKAGE.match),
    ("version", _VERSION.match),
    ("pkgver", _VERSION.match),
    ("arch", _ARCH.match),
    ("files", lambda v: v and v != "-" and not any(c.isspace() for c in v)),
    ("patches", lambda v: v and not any(c.isspace() for c in v)),
)


def components(build):
    """BUILD_DIR/components.tsv, read by components_file."""
    return components_file(os.path.join(build, "components.tsv"))


def components_file(path):
    """A components.tsv's lines as dicts of its COLUMNS, with files and
    patches as lists; refuses a field a dpkg stanza or a purl could not
    carry, a package listed twice, and an empty list."""
    if not os.path.isfile(path):
        raise Missing(f"no {path}: scripts/static/build-binary writes it")
    rows = []
    with open(path, encoding="utf-8") as f:
        for num, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            cells = line.split("\t")
            where = f"{path}:{num}"
            if len(cells) != len(COLUMNS):
                raise Missing(f"{where}: {len(cells)} columns, expected {len(COLUMNS)}")
            row = dict(zip(COLUMNS, cells))
            for col, ok in _CHECKS:
                if not ok(row[col]):
                    raise Missing(f"{where}: the {col} {row[col]!r} is not one a dpkg stanza can carry")
            if any(r["package"] == row["package"] for r in rows):
                raise Missing(f"{where}: the package {row['package']} is listed twice")
            row["files"] = row["files"].split(",")
            row["patches"] = [] if row["patches"] == "-" else row["patches"].split(",")
            rows.append(row)
    if not rows:
        raise Missing(f"{path} lists no package")
    return rows


def shell_facts(build):
    """The facts most scripts want, as shell variables: build_version,
    build_source_dir, build_strip, build_static (ON/OFF), build_timeout, the
    target's build_machine, build_debian_arch, build_triplet, build_oci,
    build_qemu, build_name, and, once the binary stage has copied the
    release's os-release, build_release (debian12) and build_pretty (its
    PRETTY_NAME); empty where unknown."""
    values = cache(build)
    row = build_arch(build)
    facts = {
        "version": values.get("CMAKE_PROJECT_VERSION", ""),
        "source_dir": values.get("CMAKE_HOME_DIRECTORY", ""),
        "strip": values.get("CMAKE_STRIP", ""),
        "static": values.get("NETPROBE_STATIC", "OFF"),
        "timeout": values.get("NETPROBE_TIMEOUT", ""),
        "machine": row["machine"],
        "debian_arch": row["debian"],
        "triplet": row["triplet"],
        "oci": row["oci"],
        "qemu": row["qemu"],
        "name": name(build),
        "release": "",
        "pretty": "",
    }
    if os.path.isfile(os.path.join(build, "os-release")):
        fields = build_os(build)
        facts["release"] = fields["release"]
        facts["pretty"] = fields.get("PRETTY_NAME", "")
    return "\n".join(f"build_{k}={shlex.quote(v)}" for k, v in facts.items())


def _main(argv):
    parser = cli.parser(__doc__)
    sub = parser.add_subparsers(dest="what", metavar="COMMAND", required=True)
    p = sub.add_parser("cache")
    p.add_argument("build", metavar="BUILD_DIR")
    p.add_argument("name", metavar="NAME")
    p = sub.add_parser("arch")
    p.add_argument("--list", action="store_true")
    for field in FIELDS:
        p.add_argument(f"--{field}", dest=f"by_{field}", metavar="VALUE")
    p.add_argument("args", nargs="*")
    p = sub.add_parser("os")
    p.add_argument("--host", action="store_true")
    p.add_argument("args", nargs="*")
    for what in ("name", "components", "shell"):
        sub.add_parser(what).add_argument("build", metavar="BUILD_DIR")
    args = parser.parse_args(argv)

    if args.what == "cache":
        return cache_value(args.build, args.name)
    if args.what == "arch":
        by = {f: getattr(args, f"by_{f}") for f in FIELDS if getattr(args, f"by_{f}") is not None}
        if args.list:
            if by or args.args:
                parser.error("arch --list takes nothing else")
            return "\n".join(row["debian"] for row in ARCHITECTURES)
        if len(by) > 1 or len(args.args) != (1 if by else 2):
            parser.error("arch takes BUILD_DIR FIELD, --FIELD VALUE FIELD or --list")
        if args.args[-1] not in FIELDS:
            parser.error(f"{args.args[-1]} is not a field of ARCHITECTURES: {', '.join(FIELDS)}")
        row = architecture(**by) if by else build_arch(args.args[0])
        return row[args.args[-1]]
    if args.what == "os":
        if len(args.args) != (1 if args.host else 2):
            parser.error("os takes BUILD_DIR FIELD or --host FIELD")
        fields = os_release("/etc/os-release") if args.host else build_os(args.args[0])
        if args.args[-1] not in fields:
            raise Missing(f"the os-release of {'--host' if args.host else args.args[0]} has no {args.args[-1]}")
        return fields[args.args[-1]]
    if args.what == "name":
        return name(args.build)
    if args.what == "shell":
        return shell_facts(args.build)
    components(args.build)
    return None


if __name__ == "__main__":
    try:
        out = _main(sys.argv[1:])
    except Missing as e:
        print(f"buildinfo.py: {e}", file=sys.stderr)
        sys.exit(1)
    if out is not None:
        print(out)
