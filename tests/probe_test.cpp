// SPDX-License-Identifier: MIT
// The probe run against scripted loopback servers: every reply a server can
// give, and what the probe must make of it.
#include "probe.h"

#include <curl/curl.h>
#include <openssl/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pki.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using netprobe::Kind;
using netprobe::Outcome;
using nptest::Reply;
using nptest::TestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* small = "Page to small";

// Probe runs made by this process so far: libcurl reads some environment
// once, at its first use in a process.
int probe_runs = 0;

// Reserves a loopback port that refuses connections: bound, never listening.
class ClosedPort {
public:
    ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot reserve a port");
        port_ = ntohs(a.sin_port);
    }
    ~ClosedPort() { close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

class Probe : public testing::Test {
protected:
    nptest::TempDir dir;
    nptest::TestPki pki{dir.path()};
    nptest::CertFiles cert = pki.issue("server", {"localhost"}, {"127.0.0.1", "::1"});

    nptest::ServerOptions tls() const {
        nptest::ServerOptions o;
        o.tls = true;
        o.cert = cert;
        return o;
    }

    netprobe::ProbeSettings settings(const std::string& url) const {
        netprobe::ProbeSettings s;
        s.url = url;
        s.ca_file = pki.ca_file();
        s.connect_timeout = 3s;
        s.run_timeout = 10s;
        return s;
    }

    // Every outcome, whatever the case, is one of the two shapes a caller
    // relies on: status 0 with no line, or status 1 with one printable line.
    // Its kind agrees with its line, and only libcurl's failures carry a code.
    static Outcome checked(const Outcome& out) {
        if (out.status == 0) {
            EXPECT_EQ(out.line, "");
            EXPECT_EQ(out.kind, Kind::pass);
        } else {
            EXPECT_EQ(out.status, 1);
            EXPECT_FALSE(out.line.empty());
            EXPECT_NE(out.kind, Kind::pass);
        }
        EXPECT_EQ(out.kind == Kind::fetch_error, out.line.starts_with("Get \"")) << out.line;
        EXPECT_EQ(out.kind == Kind::too_small, out.line == small) << out.line;
        if (out.kind == Kind::pass || out.kind == Kind::too_small) {
            EXPECT_EQ(out.code, CURLE_OK);
        }
        for (char c : out.line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << out.line;
        return out;
    }

    static Outcome run(const netprobe::ProbeSettings& s) {
        ++probe_runs;
        return checked(netprobe::run_probe(s));
    }
    Outcome run(const std::string& url) const { return run(settings(url)); }
};

// `s` with the first `{key}` in it, if any, replaced by `value`.
std::string fill(std::string s, const std::string& key, const std::string& value) {
    const std::string mark = "{" + key + "}";
    if (auto at = s.find(mark); at != std::string::npos) s.replace(at, mark.size(), value);
    return s;
}

// How the fetch error line for `url` begins.
std::string get_prefix(const std::string& url) { return "Get \"" + url + "\": "; }

std::string ok_page(std::size_t n, int status = 200) { return nptest::http_response(status, {}, nptest::page(n)); }

std::string redirect(int status, const std::string& location) {
    return nptest::http_response(status, {{"Location", location}}, "");
}

std::string gzipped(const std::string& body, const Headers& extra = {}) {
    Headers h{{"Content-Encoding", "gzip"}};
    h.insert(h.end(), extra.begin(), extra.end());
    return nptest::http_response(200, h, body);
}

// Parameter tables print as their case names.
template <typename Case>
std::string name_of(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// ---------------------------------------------------------------------------
// Final responses: only the decoded size of the body decides.

struct SizeCase {
    const char* name;
    std::string reply;
    int status;
    std::string line;
};

class FinalResponse : public Probe, public testing::WithParamInterface<SizeCase> {};

TEST_P(FinalResponse, SizeDecides) {
    TestServer srv(tls());
    srv.route("/", {GetParam().reply});
    Outcome out = run(srv.origin() + "/");
    EXPECT_EQ(out.status, GetParam().status);
    EXPECT_EQ(out.line, GetParam().line);
}

// 400 bytes of page spread over a gzip stream of at least 700 bytes: empty
// members pad the wire size without adding decoded bytes.
std::string padded_gzip() {
    std::string s = nptest::gzip(nptest::page(400));
    while (s.size() < 700) s += nptest::gzip("");
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FinalResponse,
    testing::Values(
        SizeCase{"exactly_500", ok_page(500), 0, ""}, SizeCase{"just_499", ok_page(499), 1, small},
        SizeCase{"no_content", nptest::http_response(204, {}, "", false), 1, small},
        SizeCase{"empty_200", ok_page(0), 1, small}, SizeCase{"not_found_2000", ok_page(2000, 404), 0, ""},
        SizeCase{"server_error_2000", ok_page(2000, 500), 0, ""}, SizeCase{"ok_100", ok_page(100), 1, small},
        SizeCase{"gzip_600_from_fewer_wire_bytes", gzipped(nptest::gzip(nptest::page(600))), 0, ""},
        SizeCase{"gzip_400_from_700_wire_bytes", gzipped(padded_gzip()), 1, small},
        SizeCase{"gzip_coding_any_case",
                 nptest::http_response(200, {{"Content-Encoding", "GZip"}}, nptest::gzip(nptest::page(600))), 0, ""},
        SizeCase{"empty_gzip_body", gzipped(""), 1, small},
        // Other codings are counted as they arrive, never decoded.
        SizeCase{
            "deflate_counted_raw",
            nptest::http_response(200, {{"Content-Encoding", "deflate"}}, nptest::deflate_zlib(nptest::page(5000))), 1,
            small},
        SizeCase{"unknown_coding_counted_raw",
                 nptest::http_response(200, {{"Content-Encoding", "br"}}, nptest::page(600)), 0, ""},
        SizeCase{"gzip_not_sole_coding",
                 nptest::http_response(200, {{"Content-Encoding", "gzip, br"}}, nptest::page(600)), 0, ""},
        SizeCase{"chunked_600",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + nptest::page(600) + "\r\n0\r\n\r\n",
                 0, ""},
        SizeCase{"until_close_600", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + nptest::page(600), 0, ""},
        SizeCase{"interim_then_short", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok_page(100), 1, small},
        SizeCase{"interim_then_long", "HTTP/1.1 103 Early Hints\r\n\r\n" + ok_page(600), 0, ""},
        // Not redirects that are followed: each is the final response.
        SizeCase{"multiple_choices", nptest::http_response(300, {{"Location", "/other"}}, nptest::page(600)), 0, ""},
        SizeCase{"redirect_without_location", nptest::http_response(302, {}, nptest::page(600)), 0, ""},
        SizeCase{"redirect_with_empty_location", nptest::http_response(302, {{"Location", ""}}, nptest::page(100)), 1,
                 small}),
    name_of<SizeCase>);

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

TEST_F(Probe, ChunkedGzipDecodesAcrossChunks) {
    const std::string z = nptest::gzip(nptest::page(5000));
    std::string body;
    for (std::size_t i = 0; i < z.size(); i += 10) {
        std::string piece = z.substr(i, 10);
        char len[16];
        std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
        body += len + piece + "\r\n";
    }
    TestServer srv(tls());
    srv.route("/",
              {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + body + "0\r\n\r\n"});
    EXPECT_EQ(run(srv.origin() + "/").status, 0);
}

TEST_F(Probe, PlainHttpWorksToo) {
    TestServer srv;
    srv.route("/", {ok_page(500)});
    EXPECT_EQ(run(srv.origin() + "/").status, 0);
}

// ---------------------------------------------------------------------------
// The request itself.

// Over plain http too: there a client that would use HTTP/2 asks for it in
// the request itself (Upgrade: h2c), where over TLS only ALPN would.
TEST_F(Probe, SendsOnlyHostUserAgentAndAcceptEncoding) {
    for (bool secure : {true, false}) {
        SCOPED_TRACE(secure ? "https" : "http");
        TestServer srv(secure ? tls() : nptest::ServerOptions{});
        srv.route("/", {ok_page(600)});
        ASSERT_EQ(run(srv.origin() + "/").status, 0);

        auto reqs = srv.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "GET");
        EXPECT_EQ(reqs[0].target, "/");
        EXPECT_EQ(reqs[0].version, "HTTP/1.1");
        const std::string version = curl_version_info(CURLVERSION_NOW)->version;
        Headers want{{"Host", "127.0.0.1:" + std::to_string(srv.port())},
                     {"User-Agent", "libcurl/" + version},
                     {"Accept-Encoding", "gzip"}};
        EXPECT_EQ(reqs[0].headers, want) << reqs[0].head;
        EXPECT_EQ(reqs[0].alpn, "") << "no application protocol may be offered";
    }
}

TEST_F(Probe, IgnoresProxyEnvironment) {
    TestServer srv(tls());
    srv.route("/", {ok_page(600)});
    TestServer trap;
    trap.fallback({ok_page(600)});
    const std::string proxy = trap.origin();
    for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        setenv(var, proxy.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");

    Outcome https = run(srv.origin() + "/");
    TestServer plain;
    plain.route("/", {ok_page(600)});
    Outcome http = run(plain.origin() + "/");

    for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(var);
    EXPECT_EQ(https.status, 0);
    EXPECT_EQ(http.status, 0);
    EXPECT_EQ(trap.connections(), 0);
    EXPECT_EQ(srv.requests().size(), 1u);
}

// libcurl opens SSLKEYLOGFILE when it first starts in a process, so this only
// proves something as the process's first probe; CTest runs every case in a
// process of its own.
TEST_F(Probe, IgnoresKeyLogFile) {
    if (probe_runs > 0) GTEST_SKIP() << "needs a process that has not run a probe yet";
    const std::string keylog = dir.path() + "/keys.log";
    setenv("SSLKEYLOGFILE", keylog.c_str(), 1);
    TestServer srv(tls());
    srv.route("/", {ok_page(600)});
    Outcome out = run(srv.origin() + "/");
    EXPECT_EQ(out.status, 0);
    EXPECT_FALSE(std::filesystem::exists(keylog));
}

TEST_F(Probe, NoCookieOrCredentialCarriedAcrossRedirects) {
    TestServer srv(tls());
    srv.route("/", {nptest::http_response(302, {{"Location", "/next"}, {"Set-Cookie", "id=1; Path=/"}}, "")});
    srv.route("/next", {ok_page(600)});
    ASSERT_EQ(run(srv.origin() + "/").status, 0);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& [name, value] : reqs[1].headers) {
        EXPECT_NE(name, "Cookie");
        EXPECT_NE(name, "Authorization");
    }
}

// ---------------------------------------------------------------------------
// Redirects.

class RedirectStatus : public Probe, public testing::WithParamInterface<int> {};

TEST_P(RedirectStatus, FollowedWithGet) {
    TestServer srv(tls());
    srv.route("/", {redirect(GetParam(), "/final")});
    srv.route("/final", {ok_page(600)});
    ASSERT_EQ(run(srv.origin() + "/").status, 0);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].target, "/final");
}

INSTANTIATE_TEST_SUITE_P(Table, RedirectStatus, testing::Values(301, 302, 303, 307, 308));

// A chain of redirects /r0 -> /r1 -> ... that ends in a 1,000-byte page at
// /r<hops>.
void chain(TestServer& srv, int hops) {
    for (int i = 0; i < hops; ++i) srv.route("/r" + std::to_string(i), {redirect(302, "/r" + std::to_string(i + 1))});
    srv.route("/r" + std::to_string(hops), {ok_page(1000)});
}

TEST_F(Probe, NineRedirectsAreFine) {
    TestServer srv(tls());
    chain(srv, 9);
    Outcome out = run(srv.origin() + "/r0");
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(srv.requests().size(), 10u);
}

// Hops to the same server reuse its kept-alive connection: one handshake for
// the whole chain. Each redirect carries the short page that servers send
// with one, which is read to its end so that the connection stays usable.
TEST_F(Probe, RedirectsReuseTheConnection) {
    TestServer srv(tls());
    for (int i = 0; i < 3; ++i)
        srv.route("/r" + std::to_string(i),
                  {nptest::http_response(302, {{"Location", "/r" + std::to_string(i + 1)}}, nptest::page(300)),
                   Reply::Then::keep_alive});
    srv.route("/r3", {ok_page(600), Reply::Then::keep_alive});
    ASSERT_EQ(run(srv.origin() + "/r0").status, 0);
    EXPECT_EQ(srv.requests().size(), 4u);
    EXPECT_EQ(srv.connections(), 1);
}

TEST_F(Probe, TenthRedirectStopsAndNamesItsRawLocation) {
    TestServer srv(tls());
    chain(srv, 10);
    Outcome out = run(srv.origin() + "/r0");
    EXPECT_EQ(out.line, R"(Get "/r10": stopped after 10 redirects)");
    EXPECT_EQ(srv.requests().size(), 10u);
}

TEST_F(Probe, HostileLocationStaysOnOneLine) {
    TestServer srv(tls());
    for (int i = 0; i < 9; ++i) srv.route("/r" + std::to_string(i), {redirect(302, "/r" + std::to_string(i + 1))});
    srv.route("/r9", {redirect(302,
                               "/x\x1b[2J\"\\\xff\x7f"
                               "end")});
    Outcome out = run(srv.origin() + "/r0");
    EXPECT_EQ(out.line, R"(Get "/x\x1b[2J\"\\\xff\x7fend": stopped after 10 redirects)");
}

struct LocationCase {
    const char* name;
    std::string from;      // target of the first request
    std::string location;  // as sent; {origin} stands for the server's origin
    std::string target;    // what the second request must ask for
};

class LocationResolution : public Probe, public testing::WithParamInterface<LocationCase> {};

TEST_P(LocationResolution, AgainstCurrentUrl) {
    const LocationCase& c = GetParam();
    TestServer srv(tls());
    const std::string loc =
        fill(fill(c.location, "origin", srv.origin()), "hostport", "127.0.0.1:" + std::to_string(srv.port()));
    srv.route(c.from, {redirect(301, loc)});
    srv.route(c.target, {ok_page(600)});
    ASSERT_EQ(run(srv.origin() + c.from).status, 0);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, c.target);
}

INSTANTIATE_TEST_SUITE_P(Table, LocationResolution,
                         testing::Values(LocationCase{"absolute", "/", "{origin}/abs", "/abs"},
                                         LocationCase{"absolute_path", "/a/b", "/c", "/c"},
                                         LocationCase{"relative_path", "/a/b", "c?q=1", "/a/c?q=1"},
                                         LocationCase{"dot_dot", "/a/b/c", "../d", "/a/d"},
                                         LocationCase{"scheme_relative", "/", "//{hostport}/sr", "/sr"},
                                         LocationCase{"query_only", "/p", "?x=2", "/p?x=2"}),
                         name_of<LocationCase>);

void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }

TEST_F(Probe, RefererNamesThePreviousAddress) {
    TestServer srv(tls());
    srv.route("/start?q=1", {redirect(302, "/next#frag")});
    srv.route("/next", {ok_page(600)});
    ASSERT_EQ(run(srv.origin() + "/start?q=1").status, 0);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    auto referer = [](const nptest::Request& r) {
        std::string v;
        for (const auto& [name, value] : r.headers)
            if (name == "Referer") v = value;
        return v;
    };
    EXPECT_EQ(referer(reqs[0]), "");
    EXPECT_EQ(referer(reqs[1]), srv.origin() + "/start?q=1");
}

TEST_F(Probe, RefererDropsUserInfoAndItsPassword) {
    TestServer srv;
    srv.route("/a", {redirect(302, "/b")});
    srv.route("/b", {ok_page(600)});
    ASSERT_EQ(run("http://user:secret@127.0.0.1:" + std::to_string(srv.port()) + "/a").status, 0);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[1].head.find("Referer: " + srv.origin() + "/a\r\n"), std::string::npos) << reqs[1].head;
}

TEST_F(Probe, RefererKeptUnlessHttpsLeadsToHttp) {
    TestServer secure(tls());
    TestServer plain;
    secure.route("/to-plain", {redirect(302, plain.origin() + "/p")});
    plain.route("/p", {ok_page(600)});
    plain.route("/to-secure", {redirect(302, secure.origin() + "/s")});
    secure.route("/s", {ok_page(600)});

    ASSERT_EQ(run(secure.origin() + "/to-plain").status, 0);
    ASSERT_EQ(run(plain.origin() + "/to-secure").status, 0);

    auto p = plain.requests();
    auto s = secure.requests();
    ASSERT_EQ(p.size(), 2u);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(p[0].head.find("Referer:"), std::string::npos) << p[0].head;  // https -> http
    EXPECT_NE(s[1].head.find("Referer: " + plain.origin() + "/to-secure"), std::string::npos) << s[1].head;
}

// A Location that is no URL fails the request that sent it, and names it.
TEST_F(Probe, LocationThatCannotBeResolved) {
    TestServer srv(tls());
    srv.route("/", {redirect(302, "http://[::1/x")});
    Outcome out = run(srv.origin() + "/");
    EXPECT_TRUE(out.line.starts_with(get_prefix(srv.origin() + "/") + R"(cannot follow Location "http://[::1/x": )"))
        << out.line;
    EXPECT_EQ(out.code, CURLE_URL_MALFORMAT);
    EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(Probe, RedirectBodyIsNotCounted) {
    TestServer srv(tls());
    srv.route("/", {nptest::http_response(302, {{"Location", "/small"}}, nptest::page(5000))});
    srv.route("/small", {ok_page(10)});
    EXPECT_EQ(run(srv.origin() + "/").line, small);
}

TEST_F(Probe, RedirectWhoseBodyFailsIsStillFollowed) {
    struct Case {
        const char* name;
        Reply reply;
    };
    const Case cases[] = {
        // No length and no chunks: the body lasts as long as the server
        // writes, which is until the probe goes away.
        {"endless", {.bytes = "HTTP/1.1 302 Found\r\nLocation: /final\r\n\r\n", .endless = 4096}},
        {"cut_short", {"HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 9000\r\n\r\nabc"}},
        {"huge", {nptest::http_response(302, {{"Location", "/final"}}, nptest::page(1 << 20))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer srv(tls());
        srv.route("/", c.reply);
        srv.route("/final", {ok_page(600)});
        EXPECT_EQ(run(srv.origin() + "/").line, "");
    }
}

struct SchemeCase {
    const char* name;
    std::string location;  // {port} stands for the port of a listening server
};

class ForeignScheme : public Probe, public testing::WithParamInterface<SchemeCase> {};

TEST_P(ForeignScheme, RefusedWithoutReadingTheTarget) {
    TestServer srv(tls());
    TestServer other;  // stands in for an ftp server: it must hear nothing
    const std::string port = std::to_string(other.port());
    srv.route("/", {redirect(302, fill(GetParam().location, "port", port))});
    Outcome out = run(srv.origin() + "/");
    const std::string location = fill(GetParam().location, "port", port);
    EXPECT_TRUE(out.line.starts_with(get_prefix(location))) << out.line;
    EXPECT_EQ(out.code, CURLE_UNSUPPORTED_PROTOCOL) << out.line;
    EXPECT_EQ(other.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForeignScheme,
    testing::Values(SchemeCase{"file", "file:///etc/passwd"}, SchemeCase{"ftp", "ftp://127.0.0.1:{port}/x"},
                    SchemeCase{"gopher", "gopher://127.0.0.1:{port}/x"}),
    name_of<SchemeCase>);

void PrintTo(const SchemeCase& c, std::ostream* os) { *os << c.name; }

TEST_F(Probe, PasswordInFailedUrlIsMasked) {
    TestServer srv(tls());
    ClosedPort closed;
    srv.route("/", {redirect(302, "http://user:secret@127.0.0.1:" + std::to_string(closed.port()) + "/x")});
    Outcome out = run(srv.origin() + "/");
    const std::string prefix = get_prefix("http://user:***@127.0.0.1:" + std::to_string(closed.port()) + "/x");
    EXPECT_TRUE(out.line.starts_with(prefix)) << out.line;
    EXPECT_EQ(out.code, CURLE_COULDNT_CONNECT) << out.line;
    EXPECT_EQ(out.line.find("secret"), std::string::npos) << out.line;
}

// ---------------------------------------------------------------------------
// Failures before a final response: the fetch error line.

TEST_F(Probe, RefusedConnection) {
    ClosedPort closed;
    const std::string url = "https://127.0.0.1:" + std::to_string(closed.port()) + "/";
    Outcome out = run(url);
    EXPECT_TRUE(out.line.starts_with(get_prefix(url))) << out.line;
    EXPECT_EQ(out.code, CURLE_COULDNT_CONNECT) << out.line;
    EXPECT_GT(out.line.size(), url.size() + 8) << "the cause is missing";
}

TEST_F(Probe, CertificatesThatDoNotVerify) {
    nptest::TempDir other_dir;
    nptest::TestPki other_ca(other_dir.path());
    struct Case {
        const char* name;
        nptest::CertFiles cert;
    };
    const Case cases[] = {
        {"unknown_ca", other_ca.issue("stranger", {"localhost"}, {"127.0.0.1"})},
        {"other_name", pki.issue("elsewhere", {"elsewhere.test"}, {"127.0.0.2"})},
        {"expired", pki.issue("expired", {"localhost"}, {"127.0.0.1"}, -7200, -3600)},
        {"not_yet_valid", pki.issue("future", {"localhost"}, {"127.0.0.1"}, 3600, 7200)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nptest::ServerOptions o = tls();
        o.cert = c.cert;
        TestServer srv(o);
        srv.route("/", {ok_page(600)});
        const std::string url = srv.origin() + "/";
        Outcome out = run(url);
        EXPECT_TRUE(out.line.starts_with(get_prefix(url))) << out.line;
        EXPECT_EQ(out.code, CURLE_PEER_FAILED_VERIFICATION) << out.line;
        EXPECT_TRUE(srv.requests().empty()) << "no request may follow a failed verification";
    }
}

// The same roots as a PEM file and as a hashed directory: a server is trusted
// or refused alike either way.
TEST_F(Probe, TrustFileAndHashedDirectoryVerifyAlike) {
    const std::string hashed = dir.path() + "/hashed";
    std::filesystem::create_directory(hashed);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(pki.ca_cert()));
    std::filesystem::copy_file(pki.ca_file(), hashed + "/" + name);

    nptest::TempDir other_dir;
    nptest::TestPki other_ca(other_dir.path());
    nptest::ServerOptions stranger = tls();
    stranger.cert = other_ca.issue("stranger", {"localhost"}, {"127.0.0.1"});
    TestServer good(tls());
    TestServer bad(stranger);
    good.route("/", {ok_page(600)});
    bad.route("/", {ok_page(600)});

    for (bool by_dir : {false, true}) {
        SCOPED_TRACE(by_dir ? "hashed directory" : "bundle file");
        netprobe::ProbeSettings s = settings(good.origin() + "/");
        if (by_dir) {
            s.ca_file.clear();
            s.ca_dir = hashed;
        }
        EXPECT_EQ(run(s).line, "");
        s.url = bad.origin() + "/";
        const Outcome out = run(s);
        EXPECT_TRUE(out.line.starts_with(get_prefix(s.url))) << out.line;
        EXPECT_EQ(out.code, CURLE_PEER_FAILED_VERIFICATION) << out.line;
    }
    EXPECT_TRUE(bad.requests().empty());
}

// Where the system's trust store is looked for (see trust_store.h): a root
// standing in for "/" holds the test CA in one place or another.
struct TrustRootCase {
    const char* name;
    std::string path;  // under the root
    bool hash_link;    // the CA under its hash name, else as a bundle
};

class SystemTrustStore : public Probe, public testing::WithParamInterface<TrustRootCase> {};

TEST_P(SystemTrustStore, IsFoundUnderTheRoot) {
    nptest::TempDir root;
    std::string path = root.path() + GetParam().path;
    if (GetParam().hash_link) {
        char name[16];
        std::snprintf(name, sizeof name, "/%08lx.0", X509_subject_name_hash(pki.ca_cert()));
        path += name;
    }
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(pki.ca_file(), path);
    TestServer srv(tls());
    srv.route("/", {ok_page(600)});
    netprobe::ProbeSettings s = settings(srv.origin() + "/");
    s.ca_file.clear();
    s.trust_root = root.path();
    EXPECT_EQ(run(s).line, "");
    EXPECT_EQ(srv.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, SystemTrustStore,
                         testing::Values(TrustRootCase{"hashed_dir", "/etc/ssl/certs", true},
                                         TrustRootCase{"rhel_bundle", "/etc/pki/tls/certs/ca-bundle.crt", false},
                                         TrustRootCase{"other_bundle", "/etc/ssl/cert.pem", false}),
                         name_of<TrustRootCase>);

void PrintTo(const TrustRootCase& c, std::ostream* os) { *os << c.name; }

// No trusted roots anywhere: the run fails with our own line before it
// connects, plain http included, since a redirect could lead to https.
TEST_F(Probe, NoTrustStoreFailsBeforeConnecting) {
    nptest::TempDir root;
    std::filesystem::create_directories(root.path() + "/etc/ssl/certs");
    std::string cause =
        "no trusted root certificates: no hash links in {r}/etc/ssl/certs and no bundle at "
        "{r}/etc/ssl/certs/ca-certificates.crt, {r}/etc/pki/tls/certs/ca-bundle.crt, "
        "{r}/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, {r}/etc/ssl/ca-bundle.pem or {r}/etc/ssl/cert.pem";
    for (int i = 0; i < 6; ++i) cause = fill(cause, "r", root.path());
    TestServer secure(tls());
    TestServer plain;
    for (TestServer* srv : {&secure, &plain}) {
        SCOPED_TRACE(srv->origin());
        srv->route("/", {ok_page(600)});
        netprobe::ProbeSettings s = settings(srv->origin() + "/");
        s.ca_file.clear();
        s.trust_root = root.path();
        const Outcome out = run(s);
        EXPECT_EQ(out.line, get_prefix(srv->origin() + "/") + cause);
        EXPECT_EQ(out.kind, Kind::fetch_error);
        EXPECT_EQ(out.code, CURLE_SSL_CACERT_BADFILE);
        EXPECT_EQ(srv->connections(), 0);
    }
}

struct FetchCase {
    const char* name;
    Reply reply;
    CURLcode code;      // libcurl's failure, or CURLE_OK for a cause of our own
    std::string cause = {};  // our own cause, exactly; "" for libcurl's
};

class FetchFailure : public Probe, public testing::WithParamInterface<FetchCase> {};

TEST_P(FetchFailure, NamesUrlAndCause) {
    TestServer srv(tls());
    srv.route("/", GetParam().reply);
    netprobe::ProbeSettings s = settings(srv.origin() + "/");
    // A short limit only where the limit is the failure: a handshake under
    // emulation (the arm64 suite runs in qemu) can take longer than that.
    if (GetParam().code == CURLE_OPERATION_TIMEDOUT) s.run_timeout = 500ms;
    Outcome out = run(s);
    const std::string prefix = get_prefix(srv.origin() + "/");
    ASSERT_TRUE(out.line.starts_with(prefix)) << out.line;
    EXPECT_EQ(out.code, GetParam().code) << out.line;
    if (GetParam().code == CURLE_OK) {
        EXPECT_EQ(out.line.substr(prefix.size()), GetParam().cause);
    } else {
        EXPECT_GT(out.line.size(), prefix.size()) << "the cause is missing";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FetchFailure,
    testing::Values(FetchCase{"nothing", {""}, CURLE_GOT_NOTHING},
                    FetchCase{"cut_in_status_line", {"HTTP/1.1 20"}, CURLE_GOT_NOTHING},
                    FetchCase{"cut_in_headers",
                              {"HTTP/1.1 200 OK\r\nContent-Len"},
                              CURLE_OK,
                              "connection closed before the response header was complete"},
                    FetchCase{"cut_before_blank_line", {"HTTP/1.1 200 OK\r\nContent-Length: 600\r\n"}, CURLE_PARTIAL_FILE},
                    FetchCase{"reset_in_headers", {"HTTP/1.1 200 OK\r\nX-A: b\r\n", Reply::Then::reset}, CURLE_RECV_ERROR},
                    FetchCase{"garbage", {"this is not http\r\n\r\n" + nptest::page(600)}, CURLE_UNSUPPORTED_PROTOCOL},
                    FetchCase{"binary_garbage",
                              {std::string("\x16\x03\x01\x00\x00\xff\xfe\n\n", 9) + nptest::page(600)},
                              CURLE_UNSUPPORTED_PROTOCOL},
                    FetchCase{"silent", {"", Reply::Then::close, true}, CURLE_OPERATION_TIMEDOUT},
                    FetchCase{"hang_in_headers", {"HTTP/1.1 200 OK\r\n", Reply::Then::hang}, CURLE_OPERATION_TIMEDOUT}),
    name_of<FetchCase>);

void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

// Both limits end a stalled handshake with the same code: only the time the
// run took tells which one did. The bound is the connect limit with a
// generous margin, far below the run limit, which cannot meet it.
TEST_F(Probe, ConnectLimitEndsAStalledHandshake) {
    for (bool never_accept : {true, false}) {
        SCOPED_TRACE(never_accept ? "never accepted" : "accepted, no TLS");
        nptest::ServerOptions o = tls();
        o.never_accept = never_accept;
        o.tls_then_hang = !never_accept;
        TestServer srv(o);
        netprobe::ProbeSettings s = settings(srv.origin() + "/");
        s.connect_timeout = 300ms;
        s.run_timeout = 10s;
        const auto start = std::chrono::steady_clock::now();
        Outcome out = run(s);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(out.line.starts_with(get_prefix(srv.origin() + "/"))) << out.line;
        EXPECT_EQ(out.code, CURLE_OPERATION_TIMEDOUT) << out.line;
        EXPECT_LT(took, s.connect_timeout + 3s) << "the run limit, not the connect limit, ended it: " << out.line;
    }
}

// ---------------------------------------------------------------------------
// Failures after the final response's header: the read error, alone.

struct ReadCase {
    const char* name;
    Reply reply;
    CURLcode code;     // libcurl's failure, or CURLE_OK for a cause of our own
    std::string line = {};  // our own cause, exactly; "" for libcurl's
};

class ReadFailure : public Probe, public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadFailure, ReportsTheReadError) {
    TestServer srv(tls());
    srv.route("/", GetParam().reply);
    netprobe::ProbeSettings s = settings(srv.origin() + "/");
    if (GetParam().code == CURLE_OPERATION_TIMEDOUT) s.run_timeout = 1s;
    Outcome out = run(s);
    EXPECT_EQ(out.kind, Kind::read_error) << out.line;
    EXPECT_EQ(out.code, GetParam().code) << out.line;
    if (GetParam().code == CURLE_OK) {
        EXPECT_EQ(out.line, GetParam().line);
    }
}

std::string cut_gzip() {
    std::string z = nptest::gzip(nptest::page(5000));
    return z.substr(0, z.size() - 6);
}

std::string bad_crc_gzip() {
    std::string z = nptest::gzip(nptest::page(5000));
    z[z.size() - 8] ^= 1;
    return z;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadFailure,
    testing::Values(
        ReadCase{"closed_after_1000_of_5000",
                 {"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + nptest::page(1000)},
                 CURLE_PARTIAL_FILE},
        ReadCase{"reset_mid_body",
                 {"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + nptest::page(1000), Reply::Then::reset},
                 CURLE_RECV_ERROR},
        ReadCase{"chunk_cut_short",
                 {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + nptest::page(900)},
                 CURLE_PARTIAL_FILE},
        ReadCase{"stalls_mid_body",
                 {"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + nptest::page(1000), Reply::Then::hang},
                 CURLE_OPERATION_TIMEDOUT},
        ReadCase{"gzip_truncated", {gzipped(cut_gzip())}, CURLE_OK, "gzip: unexpected end of compressed data"},
        ReadCase{"gzip_bad_checksum", {gzipped(bad_crc_gzip())}, CURLE_OK, "gzip: incorrect data check"},
        ReadCase{"gzip_not_gzip", {gzipped(nptest::page(600))}, CURLE_OK, "gzip: incorrect header check"}),
    name_of<ReadCase>);

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// The run limit is one budget for the whole chain, not a fresh one for each
// request: the redirect and the final body each take well under the limit,
// together over it.
TEST_F(Probe, TimeLimitIsSharedByEveryRequestOfTheChain) {
    TestServer srv(tls());
    // About 1.8 s each, 1.2 s short of the limit: the redirect's 58 bytes at
    // 31 ms, the page's 900 at 2 ms after its header.
    Reply slow_redirect{redirect(302, "/drip")};
    slow_redirect.drip = 31ms;
    srv.route("/", slow_redirect);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n";
    srv.route("/drip", {.bytes = head + nptest::page(900), .drip = 2ms, .drip_from = head.size()});
    netprobe::ProbeSettings s = settings(srv.origin() + "/");
    s.run_timeout = 3s;
    Outcome out = run(s);
    EXPECT_EQ(out.code, CURLE_OPERATION_TIMEDOUT) << out.line;
    EXPECT_EQ(srv.requests().size(), 2u);
}

TEST_F(Probe, TimeLimitCoversTheWholeChainAndBody) {
    TestServer srv(tls());
    srv.route("/", {redirect(302, "/drip")});
    // Byte by byte: the header is through in tens of milliseconds, the body
    // would take over five seconds.
    Reply drip{ok_page(5000)};
    drip.drip = 1ms;
    srv.route("/drip", drip);
    netprobe::ProbeSettings s = settings(srv.origin() + "/");
    s.run_timeout = 3s;
    Outcome out = run(s);
    EXPECT_EQ(out.kind, Kind::read_error) << out.line;
    EXPECT_EQ(out.code, CURLE_OPERATION_TIMEDOUT) << out.line;
    EXPECT_EQ(srv.requests().size(), 2u);
}

}  // namespace
