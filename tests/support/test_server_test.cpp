// SPDX-License-Identifier: MIT
// Checks the test-support fixture against real clients: libcurl for HTTP and
// TLS behaviour, raw sockets where a test must observe the server's side of a
// connection (hung, silent, never accepted) without a client timeout.
#include "test_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "pki.h"

namespace nptest {
namespace {

using namespace std::chrono_literals;

// GoogleTest runs SetUp once before the first test and TearDown after the last, so libcurl's
// global state exists before a Client is built and outlasts the tests. A failed ASSERT here keeps
// the tests from running at all.
class CurlEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
    void TearDown() override { curl_global_cleanup(); }
};
// Registration happens in this variable's initialiser, before main can start the tests; the
// variable itself is not read again. GoogleTest takes ownership of the pointer, so nothing here
// may delete it.
[[maybe_unused]] const auto* const curl_env = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// Holds its own copies of the strings, so a Result stays valid when the same Client makes another
// request. status remains 0 if the transfer failed before a response status line came in.
struct Result {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string error;
};

// One easy handle, so consecutive get() calls may reuse a connection. Proxies
// are switched off explicitly: a proxy variable in the environment must never
// send test traffic anywhere but the loopback server.
class Client {
public:
    Client() : h_(curl_easy_init()) {
        curl_easy_setopt(h_, CURLOPT_PROXY, "");
        curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
        // A URL or redirect with another scheme fails instead of leaving HTTP.
        curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps libcurl from using signals for its timeouts, as the test process also runs server
        // threads.
        curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
        // A guard so a fixture fault fails the test instead of hanging it.
        curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 20000L);
        // From here on libcurl holds raw pointers to this object and to err_. The object must
        // therefore stay at one address while the handle lives, which is why copying is deleted
        // below.
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Client::on_body);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, err_);
    }
    // The handle goes first because it still refers to both lists: libcurl does not copy a
    // curl_slist given as an option. A list that was never filled is null, which
    // curl_slist_free_all accepts.
    ~Client() {
        curl_easy_cleanup(h_);
        curl_slist_free_all(resolve_);
        curl_slist_free_all(headers_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Gives a test the raw handle for options without a wrapper here, such as the ALPN switch.
    // Such options stay set for later get() calls.
    CURL* h() { return h_; }

    // Pins `host` to the loopback address so no name lookup ever happens.
    void resolve(const std::string& host, int port, const std::string& addr) {
        resolve_ = curl_slist_append(resolve_, (host + ":" + std::to_string(port) + ":" + addr).c_str());
        curl_easy_setopt(h_, CURLOPT_RESOLVE, resolve_);
    }
    void header(const std::string& line) {
        // The list stays on the handle, so a line added here goes out with every later get() too.
        // libcurl copies the text of the line, but uses the list itself during the transfer.
        headers_ = curl_slist_append(headers_, line.c_str());
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    }
    // Trust exactly this bundle, not the system store.
    void trust(const std::string& ca_file) {
        // Both settings are needed: CAINFO replaces the default bundle, and the null CAPATH drops
        // a default certificate directory that could otherwise still vouch for a leaf. libcurl
        // copies the path string.
        curl_easy_setopt(h_, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(h_, CURLOPT_CAPATH, nullptr);
    }
    // These are two separate checks, the chain of trust and the name in the certificate. A leaf
    // from another CA fails the first and a leaf for another host fails the second, so both must
    // be off to get past either.
    void no_verify() {
        curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // The transfer fails with CURLE_WRITE_ERROR once the body exceeds n bytes.
    void body_limit(std::size_t n) { limit_ = n; }

    Result get(const std::string& url) {
        Result r;
        // body_ and err_ are shared by successive transfers. Without this reset a second get()
        // would append to the first body, and a stale message could be reported beside a later
        // success.
        body_.clear();
        err_[0] = '\0';
        curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
        r.code = curl_easy_perform(h_);
        // Read after a failure as well: a body cut short still has its status, while a connection
        // reset before the status line leaves 0.
        curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
        r.body = body_;
        r.error = err_;
        return r;
    }

private:
    // libcurl treats a return value other than size * n as a write error and aborts the transfer.
    // The data is appended before the check, so body_ can end up longer than the limit by up to
    // one delivery.
    static size_t on_body(char* p, size_t size, size_t n, void* self) {
        auto* c = static_cast<Client*>(self);
        c->body_.append(p, size * n);
        return c->body_.size() > c->limit_ ? 0 : size * n;
    }

    CURL* h_;
    curl_slist* resolve_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string body_;
    // No string can be longer than this, so the limit has no effect until body_limit() is called.
    std::size_t limit_ = std::numeric_limits<std::size_t>::max();
    char err_[CURL_ERROR_SIZE] = {};
};

// Joins the general text and number of the code with the detail libcurl wrote for this transfer;
// the last part is empty if it wrote none.
std::string describe(const Result& r) {
    return std::string(curl_easy_strerror(r.code)) + " (" + std::to_string(r.code) + "): " + r.error;
}

// Names parameterized cases after their table row.
constexpr auto case_name = [](const auto& p) { return std::string(p.param.name); };

// The reply keeps the default ending, close, and carries a Content-Length: ok("A") announces 1
// byte and then the server ends the connection.
Reply ok(const std::string& body) { return Reply{http_response(200, {}, body)}; }

// ---------------------------------------------------------------------------

TEST(TestServer, RecordsRequestAsSentAndServesRoute) {
    TestServer server;
    server.route("/hello?x=1", Reply{http_response(200, {{"Content-Type", "text/plain"}}, "hi there")});
    Client c;
    // The mixed case and the two trailing spaces are deliberate input: the name and value must
    // come back with their case kept and the value trimmed to "MiXed".
    c.header("X-Probe-Case: MiXed  ");
    Result r = c.get(server.origin() + "/hello?x=1");
    ASSERT_EQ(r.code, CURLE_OK) << describe(r);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hi there");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const Request& q = reqs[0];
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.target, "/hello?x=1");
    EXPECT_EQ(q.version, "HTTP/1.1");
    // rfind with start position 0 can match at the beginning and nowhere else, so the result 0
    // means "starts with".
    EXPECT_EQ(q.head.rfind("GET /hello?x=1 HTTP/1.1\r\n", 0), 0u) << q.head;
    EXPECT_TRUE(q.head.ends_with("\r\n\r\n")) << q.head;
    EXPECT_EQ(q.alpn, "");
    auto host = std::find_if(q.headers.begin(), q.headers.end(), [](auto& h) { return h.first == "Host"; });
    auto mixed = std::find_if(q.headers.begin(), q.headers.end(), [](auto& h) { return h.first == "X-Probe-Case"; });
    ASSERT_NE(host, q.headers.end());
    ASSERT_NE(mixed, q.headers.end());
    // The port is part of the Host value because it is not the default port for http.
    EXPECT_EQ(host->second, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(mixed->second, "MiXed");
    // libcurl writes its own Host line before the custom headers, so the recorded vector must show
    // the same order.
    EXPECT_LT(host - q.headers.begin(), mixed - q.headers.begin()) << "header order lost";
    EXPECT_EQ(server.connections(), 1);
}

TEST(TestServer, RoutesMatchTheWholeTargetAndFallBack) {
    TestServer server;
    server.route("/a", ok("A"));
    server.route("/a?b", ok("AB"));
    struct Row {
        const char* target;
        bool with_fallback;
        long status;
        const char* body;
    };
    // Row order matters. The server is shared and the loop never takes a fallback away, so rows
    // that expect a 404 must come before the first row with one: "/a?c" gives 404 in the third row
    // and "F" in the fifth. The last row shows that a route still wins over the fallback.
    const Row rows[] = {
        {"/a", false, 200, "A"},    {"/a?b", false, 200, "AB"}, {"/a?c", false, 404, nullptr},
        {"/", false, 404, nullptr}, {"/a?c", true, 200, "F"},   {"/a", true, 200, "A"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.target) + (row.with_fallback ? " with fallback" : ""));
        if (row.with_fallback) server.fallback(ok("F"));
        Client c;
        Result r = c.get(server.origin() + row.target);
        ASSERT_EQ(r.code, CURLE_OK) << describe(r);
        EXPECT_EQ(r.status, row.status);
        // A null body marks the rows answered by the built-in 404, whose text is not pinned down
        // here.
        if (row.body != nullptr) {
            EXPECT_EQ(r.body, row.body);
        }
    }
}

// ---------------------------------------------------------------------------
// TLS: the leaf is checked by a real client against exactly the trust given.

enum class Trust { own_ca, other_ca, bundle_from_pem };

// The defaults describe a leaf that should verify: right name, valid now, signed by the trusted
// CA. A failing case changes one of these and nothing else, so the cause is clear. expect defaults
// to failure, so a case that should succeed has to say so.
struct TlsCase {
    const char* name = "";
    std::vector<std::string> dns{"probe.test"};
    std::vector<std::string> ips{};
    long not_before_s = -3600;
    long not_after_s = 30 * 86400;
    Trust trust = Trust::own_ca;
    const char* host = "probe.test";  // "" = the listening address literal
    bool ipv6 = false;
    CURLcode expect = CURLE_PEER_FAILED_VERIFICATION;
};
// GoogleTest finds PrintTo through the parameter's namespace and uses it when it prints a case.
// Without it the struct would be shown as a dump of its bytes.
void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class TlsVerify : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsVerify, LeafIsCheckedAgainstTestCa) {
    const TlsCase& tc = GetParam();
    TempDir dir;
    TestPki pki(dir.path());
    // The second CA exists in every case but signs the leaf in one of them; the client's bundle
    // holds its certificate in the bundle_from_pem case alone.
    TestPki other(dir.path(), "other-ca");
    CertFiles leaf =
        (tc.trust == Trust::other_ca ? other : pki).issue("leaf", tc.dns, tc.ips, tc.not_before_s, tc.not_after_s);

    std::string bundle = pki.ca_file();
    if (tc.trust == Trust::bundle_from_pem) {
        bundle = dir.path() + "/bundle.pem";
        // The trusted CA comes second, so the client has to read past the first certificate to
        // find it. The temporary stream is closed at the end of the statement, before libcurl
        // opens the file.
        std::ofstream(bundle) << other.ca_pem() << pki.ca_pem();
    }

    TestServer server(ServerOptions{.tls = true, .cert = leaf, .ipv6 = tc.ipv6});
    server.route("/", ok("secure"));
    server.route("/again", ok("again"));

    Client c;
    c.trust(bundle);
    // With an empty host the URL holds the address itself and nothing needs resolving. The pinned
    // address is IPv4, so a case with ipv6 set must leave host empty, as ipv6_san does.
    if (*tc.host != '\0') c.resolve(tc.host, server.port(), "127.0.0.1");
    Result r = c.get(server.origin(tc.host) + "/");
    ASSERT_EQ(r.code, tc.expect) << describe(r);
    if (tc.expect == CURLE_OK) {
        EXPECT_EQ(r.body, "secure");
        EXPECT_EQ(server.requests().size(), 1u);
        return;
    }
    // The client checks the certificate before it sends its request, so a request recorded here
    // would mean that it spoke to a server it should have refused.
    EXPECT_TRUE(server.requests().empty()) << "a request got through a rejected handshake";

    // The refused handshake must have cost only that one connection.
    Client lax;
    // With checks off, the same leaf is accepted, so this transfer tests whether the server still
    // serves and not whether the certificate is good.
    lax.no_verify();
    if (*tc.host != '\0') lax.resolve(tc.host, server.port(), "127.0.0.1");
    Result again = lax.get(server.origin(tc.host) + "/again");
    ASSERT_EQ(again.code, CURLE_OK) << describe(again);
    EXPECT_EQ(again.body, "again");
}

// Seconds in a day. The expired case runs from -172800 to -86400, so its whole validity lies in
// the past; not_yet_valid mirrors it in the future.
constexpr long kDay = 86400;
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsVerify,
    ::testing::Values(TlsCase{.name = "dns_name", .expect = CURLE_OK},
                      TlsCase{.name = "ipv4_san", .dns = {}, .ips = {"127.0.0.1"}, .host = "", .expect = CURLE_OK},
                      TlsCase{
                          .name = "ipv6_san", .dns = {}, .ips = {"::1"}, .host = "", .ipv6 = true, .expect = CURLE_OK},
                      TlsCase{.name = "bundle_from_ca_pem", .trust = Trust::bundle_from_pem, .expect = CURLE_OK},
                      TlsCase{.name = "other_name", .dns = {"other.test"}},
                      TlsCase{.name = "ip_not_in_san", .host = ""},
                      TlsCase{.name = "expired", .not_before_s = -2 * kDay, .not_after_s = -kDay},
                      TlsCase{.name = "not_yet_valid", .not_before_s = kDay, .not_after_s = 2 * kDay},
                      TlsCase{.name = "untrusted_ca", .trust = Trust::other_ca}),
    case_name);

// ---------------------------------------------------------------------------

struct AlpnCase {
    // offered is the expected list in the server's record, in wire order and joined with commas;
    // an empty string means the client sent no ALPN protocols.
    const char* name;
    long enable_alpn;
    long http_version;
    const char* offered;
};
void PrintTo(const AlpnCase& c, std::ostream* os) { *os << c.name; }

class Alpn : public ::testing::TestWithParam<AlpnCase> {};

TEST_P(Alpn, OfferIsRecordedAndNothingIsNegotiated) {
    const AlpnCase& tc = GetParam();
    // A libcurl without HTTP/2 cannot offer h2, so the expected "h2,http/1.1" could not appear.
    // The case is skipped then instead of failing on a property of the installed library.
    if (tc.http_version == CURL_HTTP_VERSION_2TLS &&
        (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) == 0)
        GTEST_SKIP() << "libcurl built without HTTP/2";
    TempDir dir;
    TestPki pki(dir.path());
    TestServer server(ServerOptions{.tls = true, .cert = pki.issue("leaf", {}, {"127.0.0.1"})});
    server.route("/", ok("alpn"));
    Client c;
    c.trust(pki.ca_file());
    curl_easy_setopt(c.h(), CURLOPT_SSL_ENABLE_ALPN, tc.enable_alpn);
    curl_easy_setopt(c.h(), CURLOPT_HTTP_VERSION, tc.http_version);
    Result r = c.get(server.origin() + "/");
    ASSERT_EQ(r.code, CURLE_OK) << describe(r);
    EXPECT_EQ(r.body, "alpn");
    // Even after offering h2 the client must end up on HTTP/1.1, because the server's replies are
    // HTTP/1.1 text and would make no sense to an HTTP/2 client.
    long version = 0;
    curl_easy_getinfo(c.h(), CURLINFO_HTTP_VERSION, &version);
    EXPECT_EQ(version, CURL_HTTP_VERSION_1_1);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].alpn, tc.offered);
}

INSTANTIATE_TEST_SUITE_P(Cases, Alpn,
                         ::testing::Values(AlpnCase{"http11", 1, CURL_HTTP_VERSION_1_1, "http/1.1"},
                                           AlpnCase{"h2_then_http11", 1, CURL_HTTP_VERSION_2TLS, "h2,http/1.1"},
                                           AlpnCase{"disabled", 0, CURL_HTTP_VERSION_1_1, ""}),
                         case_name);

// ---------------------------------------------------------------------------
// Fixture for the reply-shaped cases below: a server over plain TCP or TLS
// and a client that trusts it.

struct Served {
    // Declaration order is part of the design. The server's initialiser calls pki.issue(), and pki
    // needs the directory, so they come first. Destruction runs backwards: the client drops its
    // connection, the server stops, and the directory goes last.
    TempDir dir;
    TestPki pki{dir.path()};
    TestServer server;
    Client client;

    explicit Served(bool tls)
        : server(tls ? ServerOptions{.tls = true, .cert = pki.issue("leaf", {}, {"127.0.0.1"})} : ServerOptions{}) {
        // Done for plain TCP as well, where it has no effect because no certificate is checked.
        client.trust(pki.ca_file());
    }
    Result get(const std::string& target) { return client.get(server.origin() + target); }
};

// connections is the number of TCP connections the server should have accepted after two requests
// from one client: 1 if the second request reused the first connection, 2 if it could not.
struct ReuseCase {
    const char* name;
    bool tls;
    Reply::Then then;
    int connections;
};
void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.name; }

class ConnectionReuse : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(ConnectionReuse, ThenDecidesWhetherTheClientCanReuse) {
    const ReuseCase& tc = GetParam();
    Served s(tc.tls);
    // The reply has a Content-Length, so the client knows where the body ends without waiting for
    // the connection to close. It has no Connection header either, so the scripted ending alone
    // decides whether "/2" finds the connection still usable.
    s.server.route("/1", Reply{http_response(200, {}, "one"), tc.then});
    s.server.route("/2", Reply{http_response(200, {}, "two"), tc.then});
    Result r1 = s.get("/1");
    Result r2 = s.get("/2");
    ASSERT_EQ(r1.code, CURLE_OK) << describe(r1);
    ASSERT_EQ(r2.code, CURLE_OK) << describe(r2);
    EXPECT_EQ(r1.body, "one");
    EXPECT_EQ(r2.body, "two");
    EXPECT_EQ(s.server.requests().size(), 2u);
    EXPECT_EQ(s.server.connections(), tc.connections);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionReuse,
                         ::testing::Values(ReuseCase{"plain_keep_alive", false, Reply::Then::keep_alive, 1},
                                           ReuseCase{"plain_close", false, Reply::Then::close, 2},
                                           ReuseCase{"tls_keep_alive", true, Reply::Then::keep_alive, 1},
                                           ReuseCase{"tls_close", true, Reply::Then::close, 2}),
                         case_name);

// Bodies that reach the client intact however they are framed or paced.
struct BodyCase {
    // reply is a function, so the bytes are built when the case runs, while expect is computed
    // when the cases are created. The two agree because page() gives the same text for the same
    // length.
    const char* name;
    bool tls;
    std::function<Reply()> reply;
    std::string expect;
};
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class BodyDelivery : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyDelivery, ClientReadsTheWholeBody) {
    const BodyCase& tc = GetParam();
    Served s(tc.tls);
    s.server.route("/", tc.reply());
    curl_easy_setopt(s.client.h(), CURLOPT_ACCEPT_ENCODING, "");  // curl decodes gzip/deflate
    Result r = s.get("/");
    ASSERT_EQ(r.code, CURLE_OK) << describe(r);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, tc.expect);
}

// The two close_delimited cases pass false for add_length, so no header states the size and the
// end of the connection marks the end of the body. Over TLS that also needs a proper close_notify,
// or the client could take the end for a truncation.
INSTANTIATE_TEST_SUITE_P(
    Cases, BodyDelivery,
    ::testing::Values(
        BodyCase{"gzip", false,
                 [] {
                     // The Content-Length added here counts the compressed bytes, while the
                     // expected body is the 20000 bytes after decoding.
                     return Reply{http_response(200, {{"Content-Encoding", "gzip"}}, gzip(page(20000)))};
                 },
                 page(20000)},
        BodyCase{"deflate_zlib", false,
                 [] {
                     return Reply{http_response(200, {{"Content-Encoding", "deflate"}}, deflate_zlib(page(20000)))};
                 },
                 page(20000)},
        BodyCase{"chunked", false,
                 [] {
                     // Chunk sizes are hexadecimal and count the data without its CRLF: 5 for
                     // "hello", 6 for " world" with its leading space, and 0 to end the body. The
                     // Transfer-Encoding header keeps http_response from adding a Content-Length.
                     return Reply{http_response(200, {{"Transfer-Encoding", "chunked"}},
                                                "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")};
                 },
                 "hello world"},
        BodyCase{"close_delimited", false, [] { return Reply{http_response(200, {}, page(100000), false)}; },
                 page(100000)},
        BodyCase{"tls_close_delimited", true, [] { return Reply{http_response(200, {}, page(100000), false)}; },
                 page(100000)},
        BodyCase{"dripped", false,
                 [] {
                     Reply r{http_response(200, {}, "drip-fed")};
                     // drip_from stays 0, so the head is paced too. The reply is 46 bytes long,
                     // which makes the transfer last at least about 46 ms and splits the status
                     // line and headers across many reads.
                     r.drip = 1ms;
                     return r;
                 },
                 "drip-fed"},
        BodyCase{"tls_dripped", true,
                 [] {
                     Reply r{http_response(200, {}, "drip-fed")};
                     r.drip = 1ms;
                     return r;
                 },
                 "drip-fed"}),
    case_name);

// Replies that must fail in the client; the server keeps serving afterwards,
// including after the client walked away from an endless body mid-write.
struct BrokenCase {
    // expect is the libcurl code that tells the fault apart: a reset, a close before the first
    // byte and a body cut short each have their own.
    const char* name;
    bool tls;
    std::function<Reply()> reply;
    CURLcode expect;
};
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenReply : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenReply, ClientSeesTheFaultAndServerCarriesOn) {
    const BrokenCase& tc = GetParam();
    Served s(tc.tls);
    s.server.route("/", tc.reply());
    s.server.route("/ok", ok("fine"));
    // Needed for the endless replies, which would otherwise run until the client's 20-second
    // guard. The other replies are far below 1 MiB and never reach the limit.
    s.client.body_limit(1 << 20);
    Result r = s.get("/");
    // EXPECT and not ASSERT, so the check that the server carries on still runs when the fault was
    // reported with another code.
    EXPECT_EQ(r.code, tc.expect) << describe(r);

    // A new client has no connection left over from the broken transfer, so success proves that
    // the server accepts and serves a fresh one.
    Client next;
    next.trust(s.pki.ca_file());
    Result after = next.get(s.server.origin() + "/ok");
    ASSERT_EQ(after.code, CURLE_OK) << describe(after);
    EXPECT_EQ(after.body, "fine");
}

Reply with_then(std::string bytes, Reply::Then then) { return Reply{std::move(bytes), then}; }
Reply endless_body() {
    // No length is given, so the client has to take everything up to the close as body. At 16384
    // bytes a chunk, 64 chunks make exactly 1 MiB, which is still allowed; the next byte exceeds
    // the limit and ends the transfer with CURLE_WRITE_ERROR.
    Reply r{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"};
    r.endless = 16384;
    return r;
}

// The two closing cases differ in what came before the end: nothing at all gives
// CURLE_GOT_NOTHING, while 10 of the promised 100 body bytes give CURLE_PARTIAL_FILE.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenReply,
    ::testing::Values(
        BrokenCase{"reset_before_reply", false, [] { return with_then("", Reply::Then::reset); }, CURLE_RECV_ERROR},
        BrokenCase{"reset_mid_headers", false,
                   [] { return with_then("HTTP/1.1 200 OK\r\nContent-Le", Reply::Then::reset); }, CURLE_RECV_ERROR},
        BrokenCase{"tls_reset_before_reply", true, [] { return with_then("", Reply::Then::reset); }, CURLE_RECV_ERROR},
        BrokenCase{"close_before_reply", false, [] { return with_then("", Reply::Then::close); }, CURLE_GOT_NOTHING},
        BrokenCase{
            "truncated_body", false,
            [] { return with_then("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..", Reply::Then::close); },
            CURLE_PARTIAL_FILE},
        BrokenCase{"endless", false, endless_body, CURLE_WRITE_ERROR},
        BrokenCase{"tls_endless", true, endless_body, CURLE_WRITE_ERROR}),
    case_name);

// ---------------------------------------------------------------------------
// Destroying the server ends connections in every scripted waiting state. A
// raw socket client observes the server's progress without any client-side
// timeout, then checks that the destructor closed its connection. A regression
// shows up as a hang (caught by the ctest timeout) or as a connection left
// open.

class RawClient {
public:
    // Makes one blocking connection attempt to the loopback address of the chosen family. A
    // failure is not thrown but kept in connected_, which a test must check before it uses the
    // socket.
    RawClient(bool ipv6, int port) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The 10 seconds apply to each recv call separately, not to a whole read_n() or drain().
        timeval tv{10, 0};  // guard only: a stuck read fails the test
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int rc;
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        connected_ = rc == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    bool send_all(const std::string& s) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process. One call is made, and a partial write counts as
        // failure.
        return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    // Up to n bytes; fewer only if the stream ended or the guard expired.
    std::string read_n(std::size_t n) {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            // Asks for no more than is still missing, so later bytes stay in the socket for the
            // next read_n() or drain().
            ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            // End of stream, an error and the expired guard all stop the loop alike; the caller
            // tells them from success by the length of the result.
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    // Reads until the stream ends: "closed" for EOF or reset, "open" if the
    // guard timeout expired with the connection still up.
    std::string drain() {
        char buf[65536];
        for (;;) {
            ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
            // Data still in flight is thrown away, as after an endless reply; what counts is how
            // the stream ends.
            if (got > 0) continue;
            if (got == 0) return "closed";
            if (errno == EINTR) continue;
            // An expired SO_RCVTIMEO is reported as EAGAIN or EWOULDBLOCK, which means the peer
            // has not closed. Other errors, such as ECONNRESET, mean that the connection is gone.
            return errno == EAGAIN || errno == EWOULDBLOCK ? "open" : "closed";
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Names the sign of progress the test waits for before it destroys the server.
enum class Await { request, connection, bytes, nothing };

// await_bytes counts from the start of the reply, head included, and is read only with
// Await::bytes. An empty reply function means that no route is set.
struct StopCase {
    const char* name;
    bool tls = false;
    bool ipv6 = false;
    bool never_accept = false;
    bool tls_then_hang = false;
    std::function<Reply()> reply{};
    Await await = Await::request;
    std::size_t await_bytes = 0;
    // False leaves the server waiting for a ClientHello. Sending the plain HTTP request to a TLS
    // server would make the handshake fail, which is a different state from waiting.
    bool send_request = true;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopEndsConnections : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopEndsConnections, DestructorClosesAWaitingConnection) {
    const StopCase& tc = GetParam();
    TempDir dir;
    TestPki pki(dir.path());
    ServerOptions opts{
        .tls = tc.tls, .ipv6 = tc.ipv6, .never_accept = tc.never_accept, .tls_then_hang = tc.tls_then_hang};
    if (tc.tls) opts.cert = pki.issue("leaf", {}, {"127.0.0.1"});
    // Held by pointer so that the test can run the destructor at a chosen moment while the client
    // is still connected.
    auto server = std::make_unique<TestServer>(opts);
    if (tc.reply) server->route("/", tc.reply());

    RawClient client(tc.ipv6, server->port());
    ASSERT_TRUE(client.connected());
    if (tc.send_request) {
        ASSERT_TRUE(client.send_all("GET / HTTP/1.1\r\nHost: stop.test\r\n\r\n"));
    }
    // Without this wait the destructor could run before the server reached the state under test,
    // and the case would pass without testing it.
    switch (tc.await) {
        case Await::request:
            ASSERT_TRUE(server->wait_requests(1, 10s));
            break;
        case Await::connection:
            ASSERT_TRUE(server->wait_connections(1, 10s));
            break;
        case Await::bytes:
            // Having received this many bytes, the client knows how far the server has got in its
            // script, which a recorded request alone would not show.
            ASSERT_EQ(client.read_n(tc.await_bytes).size(), tc.await_bytes);
            break;
        case Await::nothing:
            // The connect above succeeded through the kernel's backlog, yet the server must not
            // have accepted anything.
            EXPECT_EQ(server->connections(), 0);
            break;
    }
    // Has to come before drain(): in these states the connection ends because the server is
    // destroyed, and draining first would wait for the guard or, with an endless reply, not
    // finish.
    server.reset();
    EXPECT_EQ(client.drain(), "closed");
}

// The head is 39 bytes long and promises a 10-byte body, so a case can leave the body unfinished
// or complete it exactly.
const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, StopEndsConnections,
    ::testing::Values(
        StopCase{.name = "silent", .reply = [] { return Reply{.silent = true}; }},
        StopCase{.name = "ipv6_silent", .ipv6 = true, .reply = [] { return Reply{.silent = true}; }},
        StopCase{.name = "hang",
                 .reply =
                     [] {
                         // Three of the ten promised bytes are sent, 42 with the head, and then
                         // the server goes quiet with the body unfinished.
                         return Reply{kHead + "abc", Reply::Then::hang};
                     },
                 .await = Await::bytes,
                 .await_bytes = kHead.size() + 3},
        StopCase{.name = "keep_alive_idle",
                 .reply =
                     [] {
                         // Here the body is complete, so after 49 bytes the server is idle and
                         // waiting for a next request that never comes.
                         return Reply{kHead + "0123456789", Reply::Then::keep_alive};
                     },
                 .await = Await::bytes,
                 .await_bytes = kHead.size() + 10},
        StopCase{.name = "drip_with_hour_long_pauses",
                 .reply = [] { return Reply{.bytes = kHead, .drip = std::chrono::hours(1)}; },
                 .await = Await::bytes,
                 .await_bytes = 1},
        StopCase{.name = "drip_from_sends_the_head_at_once",
                 .reply =
                     [] {
                         // The head goes out at once, followed by one dripped byte and an hour's
                         // pause, so 40 bytes must arrive promptly. If drip_from were ignored, a
                         // single byte would arrive and the read would run into its guard.
                         return Reply{
                             .bytes = kHead + "0123456789", .drip = std::chrono::hours(1), .drip_from = kHead.size()};
                     },
                 .await = Await::bytes,
                 .await_bytes = kHead.size() + 1},
        StopCase{.name = "endless",
                 .reply = [] { return Reply{.bytes = kHead, .endless = 4096}; },
                 .await = Await::bytes,
                 .await_bytes = kHead.size() + 3 * 4096},
        StopCase{.name = "tls_then_hang", .tls = true, .tls_then_hang = true, .await = Await::connection},
        StopCase{.name = "tls_awaiting_client_hello", .tls = true, .await = Await::connection, .send_request = false},
        StopCase{.name = "never_accept", .never_accept = true, .await = Await::nothing}),
    case_name);

// ---------------------------------------------------------------------------
// A cut-off handshake: a real ClientHello, made by an OpenSSL client on memory
// buffers, is answered with exactly the first bytes of a real first flight.

TEST(TestServer, CutHandshakeSendsOnlyTheStartOfTheFirstFlight) {
    TempDir dir;
    TestPki pki(dir.path());
    TestServer server(ServerOptions{.tls = true, .cert = pki.issue("leaf", {}, {"127.0.0.1"}), .tls_cut_after = 60});

    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_TRUE(ctx);
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx.get()), SSL_free);
    ASSERT_TRUE(ssl);
    // The handshake runs against memory instead of a socket: what OpenSSL wants to send collects
    // in out. SSL_set_bio hands both buffers to the SSL object, which frees them, so they must not
    // be freed here.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_connect_state(ssl.get());
    ASSERT_LE(SSL_do_handshake(ssl.get()), 0) << "a handshake cannot finish without the server";
    char* hello = nullptr;
    // hello points into the buffer owned by out and is not a copy, so ssl must stay alive and out
    // unchanged until the bytes are sent.
    long hello_len = BIO_get_mem_data(out, &hello);
    ASSERT_GT(hello_len, 0);

    RawClient client(false, server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send_all(std::string(hello, static_cast<std::size_t>(hello_len))));
    // Asks for far more than 60 bytes, so the call returns when the stream ends and not as soon as
    // 60 have come. A server that sent more would be caught by the size check.
    const std::string got = client.read_n(4096);
    ASSERT_EQ(got.size(), 60u) << "the server must send 60 bytes and then end the stream";
    // A TLS record starts with a 5-byte header: the content type at index 0, then two bytes of
    // version and two of length. The handshake message type therefore sits at index 5.
    EXPECT_EQ(got[0], '\x16') << "a TLS handshake record";
    EXPECT_EQ(got[5], '\x02') << "that starts with ServerHello";
    EXPECT_EQ(client.drain(), "closed");
    EXPECT_TRUE(server.requests().empty());
}

// A given port is the one bound: a second server cannot take it on the same
// address, and one on the other address family can.
TEST(TestServer, ListensOnTheGivenPort) {
    // The kernel's choice of port for 127.0.0.1 may be taken on ::1 by a
    // test running beside this one: then a port of another choice.
    for (int attempt = 1;; ++attempt) {
        TestServer first;
        first.route("/", ok("v4"));
        // SO_REUSEADDR lets a port be taken over from old connections in TIME_WAIT, but not from a
        // socket that is still listening on the same address.
        EXPECT_THROW(TestServer(ServerOptions{.port = first.port()}), std::system_error);

        // An optional lets the constructor run inside the try block while the server lives on
        // after it.
        std::optional<TestServer> v6;
        try {
            v6.emplace(ServerOptions{.ipv6 = true, .port = first.port()});
        } catch (const std::system_error& e) {
            // Only an occupied port is worth another try. Other errors, and the tenth failure in a
            // row, are passed on and fail the test.
            if (e.code() != std::errc::address_in_use || attempt == 10) throw;
            // Leaving the loop body destroys first, and the next round lets the kernel choose
            // again.
            continue;
        }
        v6->route("/", ok("v6"));
        EXPECT_EQ(v6->port(), first.port());
        Client c;
        Result r = c.get(v6->origin() + "/");
        ASSERT_EQ(r.code, CURLE_OK) << describe(r);
        EXPECT_EQ(r.body, "v6");
        EXPECT_EQ(first.requests().size(), 0u);
        return;
    }
}

// A CA made outside TestPki, as scripts/sandbox makes one: PEM certificate
// and key written by plain OpenSSL calls.
CertFiles write_outside_ca(const std::string& dir, const std::string& stem) {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                       EVP_PKEY_free);
    std::unique_ptr<X509, void (*)(X509*)> x(X509_new(), X509_free);
    if (!key || !x) throw std::runtime_error("cannot make a key or certificate");
    X509_set_version(x.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    // The name belongs to the certificate and is edited in place, so it is not freed here. Using
    // it as the issuer as well makes the certificate self-signed.
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(stem.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(x.get(), name);
    X509_set_pubkey(x.get(), key.get());
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate is both issuer and subject. The "hash" extension below is computed from the
    // subject's public key, so the key must already be set at this point.
    X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
    for (auto [nid, value] :
         {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
          std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"}, std::pair{NID_subject_key_identifier, "hash"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        if (ext == nullptr) throw std::runtime_error("cannot build a CA extension");
        // X509_add_ext stores a copy, so ext still has to be freed here.
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would make it invalid.
    if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign the CA");
    CertFiles files{dir + "/" + stem + ".pem", dir + "/" + stem + "-key.pem"};
    // The deleters close both files when the function returns, which flushes them before the
    // caller can open the paths. A failed fopen leaves a null pointer, for which the deleter is
    // not called.
    std::unique_ptr<FILE, int (*)(FILE*)> cert_out(std::fopen(files.cert.c_str(), "w"), std::fclose);
    std::unique_ptr<FILE, int (*)(FILE*)> key_out(std::fopen(files.key.c_str(), "w"), std::fclose);
    if (!cert_out || !key_out || PEM_write_X509(cert_out.get(), x.get()) != 1 ||
        PEM_write_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("cannot write the CA files");
    return files;
}

TEST(TestPki, IssuesFromAnExistingCa) {
    TempDir dir;
    const CertFiles outside = write_outside_ca(dir.path(), "outside-ca");
    TestPki pki(dir.path(), ExistingCa{outside.cert, outside.key});
    // The PKI must report the very file it was given and not a copy of it under another name.
    EXPECT_EQ(pki.ca_file(), outside.cert);

    TestServer server(ServerOptions{.tls = true, .cert = pki.issue("leaf", {"probe.test"}, {})});
    server.route("/", ok("issued"));
    Client c;
    // The client trusts the outside certificate alone, so the transfer succeeds only if the leaf
    // was really signed with that CA's key.
    c.trust(outside.cert);
    c.resolve("probe.test", server.port(), "127.0.0.1");
    Result r = c.get(server.origin("probe.test") + "/");
    ASSERT_EQ(r.code, CURLE_OK) << describe(r);
    EXPECT_EQ(r.body, "issued");
}

TEST(TestPki, RefusesAnExistingCaWithTheWrongKey) {
    TempDir dir;
    const CertFiles one = write_outside_ca(dir.path(), "one");
    const CertFiles two = write_outside_ca(dir.path(), "two");
    // Both files are well formed, but the key belongs to the other certificate, so the constructor
    // has to compare the pair and not just load it. The next line covers a key file that does not
    // exist.
    EXPECT_THROW(TestPki(dir.path(), ExistingCa{one.cert, two.key}), std::runtime_error);
    EXPECT_THROW(TestPki(dir.path(), ExistingCa{one.cert, dir.path() + "/missing-key.pem"}), std::runtime_error);
}

// ---------------------------------------------------------------------------

TEST(HttpResponse, AddsContentLengthOnlyWhenTheMessageIsNotFramedYet) {
    struct Row {
        Headers headers;
        bool add_length;
        const char* expect;
    };
    // The second row shows that a given length is kept even though it is wrong, 9 for a 4-byte
    // body, and that no second one is added. The last row has no framing header at all because
    // add_length is false.
    const Row rows[] = {
        {{}, true, "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nbody"},
        {{{"content-length", "9"}}, true, "HTTP/1.1 404 Not Found\r\ncontent-length: 9\r\n\r\nbody"},
        {{{"TRANSFER-ENCODING", "chunked"}}, true, "HTTP/1.1 404 Not Found\r\nTRANSFER-ENCODING: chunked\r\n\r\nbody"},
        {{{"X-A", "1"}}, false, "HTTP/1.1 404 Not Found\r\nX-A: 1\r\n\r\nbody"},
    };
    for (const Row& row : rows) EXPECT_EQ(http_response(404, row.headers, "body", row.add_length), row.expect);
}

TEST(Page, HasExactlyTheRequestedLength) {
    // Covers the empty page, small sizes and one large size, since text built from repeated pieces
    // could easily miss the exact length.
    for (std::size_t n : {0u, 1u, 40u, 70u, 100000u}) EXPECT_EQ(page(n).size(), n) << n;
}

TEST(TempDir, RemovesItsTreeOnDestruction) {
    std::string path;
    {
        TempDir dir;
        path = dir.path();
        // A nested directory with a file in it makes the check meaningful: removing just the top
        // directory would fail because it is not empty.
        std::filesystem::create_directories(path + "/a/b");
        std::ofstream(path + "/a/b/f") << "x";
        ASSERT_TRUE(std::filesystem::exists(path + "/a/b/f"));
    }
    // path is a copy taken inside the block, so it can still be used after the directory object is
    // gone.
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace nptest
