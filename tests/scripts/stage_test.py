#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""packaging/netprobe-stage on lines that this host's build cannot print but
other builds do: libcurl 8's wordings (Debian 13), c-ares's (the static
builds), the static build's TLS refusals, netprobe's own texts that the
end-to-end cases do not reach, URLs with escaped quotes, and lines it must
call other. The lines this host's build prints are held to their stages by
the end-to-end tests (kStages in tests/e2e/e2e_test.cpp)."""

import os
import subprocess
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


def stage(*args):
    return subprocess.run(["bash", STAGE, *args], capture_output=True, text=True, check=False, timeout=30)


class Stage(unittest.TestCase):
    def test_each_line_tells_its_stage(self):
        for line, want in LINES:
            with self.subTest(line=line):
                run = stage(line)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, want + "\n", ""))

    def test_wrong_arguments_are_a_usage_error(self):
        for args in [[], ["Page to small", "Page to small"], ["-x"]]:
            with self.subTest(args=args):
                run = stage(*args)
                self.assertEqual((run.returncode, run.stdout), (2, ""))
                self.assertTrue(run.stderr.startswith("netprobe-stage: "), run.stderr)
                self.assertIn("Usage: netprobe-stage LINE", run.stderr)


if __name__ == "__main__":
    unittest.main()
