#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""packaging/netprobe-stage (the file installed as
/usr/libexec/netprobe/netprobe-stage), run by its command line, on lines
that this host's build cannot print but other builds do: libcurl 8's wordings (Debian 13), c-ares's (the static
builds), the static build's TLS refusals, netprobe's own texts that the
end-to-end cases do not reach, URLs with escaped quotes, and lines it must
call other. The lines this host's build prints are held to their stages by
the end-to-end tests (kStages in tests/e2e/e2e_test.cpp). And what
any line gets: lines that begin with "-", NUL bytes, bytes that are not
UTF-8 under two locales, lines of several MiB, random lines."""

import concurrent.futures
import os
import random
import subprocess
import time
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
STAGE = os.path.join(ROOT, "packaging", "netprobe-stage")

PAGE = 'Get "https://www.google.com/": '

# (line, stage): each as one build or another prints it.
LINES = [
    # libcurl 8: "Couldn't connect" became "Could not connect".
    (PAGE + "Failed to connect to www.google.com port 443 after 0 ms: Could not connect to server", "connect"),
    # A TCP connection that never came within the connect limit, as libcurl
    # 7 and 8 word it; libcurl 8 words a TLS handshake out of time alike.
    (PAGE + "Failed to connect to www.google.com port 443 after 10002 ms: Timeout was reached", "connect"),
    (PAGE + "Connection timed out after 10001 milliseconds", "connect"),
    (PAGE + "Failed to connect to www.google.com port 443 after 3 ms: Network is unreachable", "connect"),
    (PAGE + "Failed to connect to www.google.com port 443 after 1 ms: No route to host", "connect"),
    # c-ares names its own cause, a timeout among them.
    (PAGE + "Could not resolve host: www.google.com (Domain name not found)", "dns"),
    (PAGE + "Could not resolve host: www.google.com (Timeout while contacting DNS servers)", "dns"),
    (PAGE + "Could not resolve host: www.google.com (Could not contact DNS servers)", "dns"),
    (PAGE + "Resolving timed out after 10002 milliseconds", "dns"),
    # libcurl 8 says "hostname" and "TLS connect error".
    (PAGE + "SSL: no alternative certificate subject name matches target hostname 'www.google.com'", "tls"),
    (PAGE + "TLS connect error: error:0A000126:SSL routines::unexpected eof while reading", "tls"),
    (PAGE + "SSL certificate problem: self-signed certificate in certificate chain", "tls"),
    # The static build's TLS policy refusing a handshake.
    (PAGE + "TLS connect error: error:0A00042E:SSL routines::tlsv1 alert protocol version", "tls"),
    (PAGE + "SSL certificate problem: EE certificate key too weak", "tls"),
    (PAGE + "SSL certificate problem: CA signature digest algorithm too weak", "tls"),
    # libcurl 8 dropped "or disabled in libcurl".
    ('Get "file:///etc/passwd": Protocol "file" not supported', "http"),
    (PAGE + "Unsupported HTTP/1 subversion in response", "http"),
    (PAGE + "Weird server reply", "http"),
    (PAGE + "Operation timed out after 20002 milliseconds with 0 bytes received", "timeout"),
    # Read errors: the cause alone.
    ("Operation timed out after 20001 milliseconds with 1200 out of 5000 bytes received", "timeout"),
    ("transfer closed with 30000 bytes remaining to read", "body"),
    ("OpenSSL SSL_read: SSL_ERROR_SYSCALL, errno 104", "body"),
    ("OpenSSL SSL_read: error:0A000126:SSL routines::unexpected eof while reading, errno 0", "body"),
    ("Illegal or missing hexadecimal sequence in chunked-encoding", "body"),
    ("Recv failure: Connection reset by peer", "body"),
    # netprobe's own texts.
    (PAGE + "connection closed before the response header was complete", "http"),
    ("gzip: unexpected end of compressed data", "body"),
    ("gzip: incorrect header check", "body"),
    ("gzip: out of memory", "body"),
    (PAGE + 'cannot follow Location "http://[::1": Bad IPv6 address', "http"),
    # A Location whose own words name other stages.
    (PAGE + 'cannot follow Location "https://ssl.example:99999/timed out": Port number was not a decimal number '
     "between 0 and 65535", "http"),
    ('Get "http://tls.example/": stopped after 10 redirects', "http"),
    (PAGE + "no trusted root certificates: no hash links in /etc/ssl/certs and no bundle at /etc/ssl/cert.pem", "tls"),
    ("Page to small", "too_small"),
    # The URL is quoted with its quotes and backslashes escaped: the cause
    # starts after its closing quote, whatever the URL holds.
    (r'Get "https://www.google.com/a\"b\\": stopped after 10 redirects', "http"),
    (r'Get "https://x.example/\": Could not resolve host: x": Received HTTP/0.9 when not allowed', "http"),
    (r'Get "https://x.example/\\": Could not resolve host: x.example', "dns"),
    # No stage of a run that reached the network: other.
    (PAGE + "cannot create a libcurl handle", "other"),
    (PAGE + "Failed initialization", "other"),
    (PAGE + "Out of memory", "other"),
    # Lines netprobe does not print.
    ("", "other"),
    ("garbage", "other"),
    ("Page too small", "other"),
    ("page to small", "other"),
    ("Page to small ", "other"),
    ('Get "https://www.google.com/"', "other"),
    ('Get "https://www.google.com/": ', "other"),
    ('Get "https://www.google.com/: Could not resolve host: www.google.com', "other"),
    ("Get https://www.google.com/: Could not resolve host: www.google.com", "other"),
    ('Get "https://www.google.com/\\": Could not resolve host: www.google.com', "other"),
]


WORDS = {"dns", "connect", "tls", "http", "body", "too_small", "timeout", "other"}

# The most bytes of a line that count, as netprobe-stage's header gives it.
MAX = 1 << 20


def stage(*args, line=None, locale="C.UTF-8"):
    """netprobe-stage run by its command line, with `line` (bytes) on
    standard input when given; returns (exit status, stdout, stderr)."""
    run = subprocess.run([STAGE, *args], input=line if line is not None else b"", capture_output=True, check=False,
                         timeout=60, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": locale})
    return run.returncode, run.stdout.decode("utf-8", "replace"), run.stderr.decode("utf-8", "replace")


class Stage(unittest.TestCase):
    def test_each_line_tells_its_stage(self):
        # On standard input, with its newline and without, after "--", and
        # as the one argument.
        for line, want in LINES:
            with self.subTest(line=line):
                data = line.encode()
                self.assertEqual(stage(line=data + b"\n"), (0, want + "\n", ""))
                self.assertEqual(stage(line=data), (0, want + "\n", ""))
                self.assertEqual(stage("--", line), (0, want + "\n", ""))
                if not line.startswith("-"):
                    self.assertEqual(stage(line), (0, want + "\n", ""))

    def test_lines_that_look_like_options_are_lines(self):
        # Lines that begin with "-" are lines like any other, on standard
        # input and after "--".
        for line in ["-", "--", "-h", "--help", "-x", "--version", "-Get \"https://www.google.com/\": x"]:
            with self.subTest(line=line):
                self.assertEqual(stage(line=line.encode() + b"\n"), (0, "other\n", ""))
                self.assertEqual(stage("--", line), (0, "other\n", ""))

    def test_only_the_first_line_counts(self):
        self.assertEqual(stage(line=b"Page to small\n" + PAGE.encode() + b"Could not resolve host: x\n"),
                         (0, "too_small\n", ""))
        self.assertEqual(stage(line=b"\nPage to small\n"), (0, "other\n", ""))

    def test_nul_bytes_are_dropped(self):
        for line, want in [(PAGE.encode() + b"Could not \0resolve host: x", "dns"), (b"Page to\0 small", "too_small"),
                           (b"\0\0\0", "other"), (b"\0" * 100000 + b"Page to small", "too_small")]:
            with self.subTest(line=line[:40]):
                self.assertEqual(stage(line=line + b"\n"), (0, want + "\n", ""))

    def test_bytes_that_are_not_utf8_give_one_stage_in_any_locale(self):
        for line, want in [(b'Get "https://www.google.com/\xff": Could not resolve host: www.google.com', "dns"),
                           (PAGE.encode() + b"SSL certificate problem: \xc3\x28", "tls"),
                           (b"transfer closed with \xfe\xfe bytes remaining to read", "body"),
                           (b"Page to small\xff", "other")]:
            for locale in ["C", "C.UTF-8"]:
                with self.subTest(line=line, locale=locale):
                    self.assertEqual(stage(line=line + b"\n", locale=locale), (0, want + "\n", ""))

    def test_long_lines_in_linear_time(self):
        # 4 MiB lines of several shapes: one word within a generous bound.
        # Only the first MAX bytes count: a cause past them is not seen.
        redirect = b'Get "https://www.google.com/' + b"x" * 300000 + b'": stopped after 10 redirects'
        resolve = PAGE.encode() + b"Could not resolve host: " + b"x" * (MAX - len(PAGE) - 24)
        for line, want in [(b"a" * (4 << 20), "other"), (b"-" * (4 << 20), "other"),
                           (b'Get "' + b'\\"' * (2 << 20) + b'": x', "other"),
                           (b'Get "' + b"\\" * (4 << 20), "other"),
                           (PAGE.encode() + b"ssl " * (1 << 20), "tls"),
                           (b"\xff" * (4 << 20), "other"),
                           (redirect, "http"),
                           (resolve, "dns"), (resolve + b"x" * (4 << 20), "dns"),
                           (b'Get "https://www.google.com/' + b"x" * MAX + b'": Could not resolve host: x', "other")]:
            with self.subTest(line=line[:40], length=len(line)):
                start = time.monotonic()
                got = stage(line=line + b"\n")
                took = time.monotonic() - start
                self.assertEqual(got, (0, want + "\n", ""))
                self.assertLess(took, 10, "took %.1f s" % took)

    def test_random_lines_give_one_word_of_the_set(self):
        rng = random.Random(20270105)
        alphabet = [b"-", b'"', b"\\", b" ", b":", b"\0", b"\xff", b"\xc3", b"\n", b"Get ", b"ssl", b"resolv", b"%",
                    b"|", b"Page to small", PAGE.encode()] + [bytes([c]) for c in range(0x20, 0x7f)]
        lines = [b"".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 40))) for _ in range(1500)]
        lines += [bytes(rng.randrange(256) for _ in range(rng.randrange(0, 200))) for _ in range(500)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            for line, (code, out, err) in zip(lines, pool.map(lambda b: stage(line=b), lines)):
                self.assertTrue(code == 0 and out.endswith("\n") and out[:-1] in WORDS and err == "",
                                (line, code, out, err))

    def test_help(self):
        for args in [["-h"], ["--help"]]:
            with self.subTest(args=args):
                code, out, err = stage(*args)
                self.assertEqual((code, err), (0, ""))
                self.assertTrue(out.startswith("Usage: netprobe-stage "), out)

    def test_wrong_arguments_are_a_usage_error(self):
        for args in [["Page to small", "Page to small"], ["-x"], ["--"], ["--", "a", "b"], ["-x", "--"]]:
            with self.subTest(args=args):
                code, out, err = stage(*args)
                self.assertEqual((code, out), (2, ""))
                self.assertTrue(err.startswith("netprobe-stage: "), err)
                self.assertIn("Usage: netprobe-stage [-- LINE | LINE]", err)


if __name__ == "__main__":
    unittest.main()
