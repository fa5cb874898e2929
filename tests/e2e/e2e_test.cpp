// SPDX-License-Identifier: MIT
// The shipped netprobe binary, unchanged, with its compiled-in URL and the
// system trust store, run as a child process inside scripts/sandbox (see
// main.cpp): /etc/hosts sends its host to loopback, where this process serves
// it on ports 443 and 80 with certificates from the sandbox's CA.
//
// Every run is held to what a caller relies on: it ends by itself (a harness
// limit well above the program's own 20 s kills it and fails the test), it is
// not ended by a signal, standard error stays empty, standard output is empty
// with exit 0 or one line with exit 1, and its peak memory stays under a fixed
// bound whatever the server sends. A failed run's line must also tell the
// stage its case is meant to fail at, as packaging/netprobe-stage reads it
// (kStages). Each run's figures are printed as a "[ RESULT ]" line (case |
// exit | line | seconds | peak RSS KiB | stage, "-" for a pass).
#include "e2e.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "dns_server.h"
#include "pki.h"
#include "sandbox_test.h"
#include "stage.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using nptest::Reply;
using nptest::ServerOptions;
using nptest::TestServer;

const std::string kHost = NETPROBE_E2E_HOST;
const std::string kUrl = NETPROBE_E2E_URL;
// The program's own limits: on connection set-up (name resolution, TCP and
// TLS) and on a whole run. The harness allows 20 s more than a run.
constexpr std::chrono::seconds kConnectLimit{NETPROBE_E2E_CONNECT_TIMEOUT};
constexpr std::chrono::seconds kRunLimit{NETPROBE_E2E_TIMEOUT};
constexpr std::chrono::seconds kHarnessLimit = kRunLimit + 20s;
constexpr long kMaxRssKib = NETPROBE_E2E_MAX_RSS_KIB;
// The emulator that runs a binary of another architecture (qemu-user), or ""
// when the binary is this machine's own.
const std::string kEmulator = NETPROBE_E2E_EMULATOR;

std::string regex_escape(const std::string& s) {
    static const std::string special = R"(\^$.|?*+()[]{}/)";
    std::string out;
    for (char c : s) {
        if (special.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string line_of(const e2e::ChildRun& run) {
    std::string line = run.out;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// Addresses `host` resolves to through the system resolver, in its order.
std::vector<std::string> resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::vector<std::string> out;
    if (getaddrinfo(host.c_str(), "443", &hints, &res) != 0) return out;
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        const void* addr = a->ai_family == AF_INET6
                               ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
        inet_ntop(a->ai_family, addr, buf, sizeof buf);
        out.emplace_back(buf);
    }
    freeaddrinfo(res);
    return out;
}

bool loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "lo");
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP) != 0;
    if (fd >= 0) close(fd);
    return up;
}

// TcpExt ListenOverflows of this network namespace: SYNs dropped because a
// listener's accept queue was full.
long listen_overflows() {
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ListenOverflows") return std::stol(value);
    }
    return -1;
}

// The stage, as packaging/netprobe-stage tells it from the line, that each
// case which ends in exit 1 is meant to fail at, by case_name(): what
// netprobe-metrics and check_netprobe report of it. A failed run of a case
// not named here fails its test.
const std::map<std::string, std::string, std::less<>> kStages = {
    {"short_page", "too_small"},
    {"just_499", "too_small"},
    {"gzip_499_from_more_wire_bytes", "too_small"},
    {"redirect_limit", "http"},
    {"refused", "connect"},
    {"unknown_ca", "tls"},
    {"other_name", "tls"},
    {"expired", "tls"},
    {"no_network", "dns"},
    // The connect limit ran out in the handshake: libcurl 8 says so in the
    // words it has for TCP's running out ("Connection timed out after N
    // milliseconds"), so in every build it is the stage of those.
    {"never_speaks", "connect"},
    {"request_never_answered", "timeout"},
    {"drip_body", "timeout"},
    {"endless_body", "timeout"},
    {"text_garbage", "http"},
    {"binary_garbage", "http"},
    {"huge_header_section", "http"},
    {"reset_in_headers", "http"},
    {"reset_in_body", "body"},
    {"tls_handshake_cut", "tls"},
    {"location_file_passwd", "http"},
    // With the c-ares fault: the one address left never answers, and no TCP
    // connection is made within the connect limit.
    {"ipv6_black_hole_listed_first", "connect"},
    {"silent_server", "dns"},
    {"three_silent_servers", "dns"},
    {"nxdomain", "dns"},
    {"servfail", "dns"},
    {"answer_after_15s", "dns"},
    {"none", "tls"},
};

// The name a case is reported and staged by: a table's row name, or the
// test's own name.
std::string case_name() {
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    return name;
}

// Everything a case sets up for one run; all of it ends with the object.
struct Stage {
    Stage(const std::string& d, const nptest::TestPki& c, const nptest::CertFiles& w) : dir(d), ca(c), www(w) {}
    ~Stage() {
        for (int fd : fds) close(fd);
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    const std::string& dir;
    const nptest::TestPki& ca;     // the sandbox's CA, trusted by the system
    const nptest::CertFiles& www;  // its certificate for the probe's host
    std::list<TestServer> servers;
    std::vector<int> fds;
    long overflows_before = 0;
    double seconds = 0;  // how long the probe's run took

    ServerOptions tls443() const { return ServerOptions{.tls = true, .cert = www, .port = 443}; }
    TestServer& serve(ServerOptions o) { return servers.emplace_back(std::move(o)); }
    // The probe's own site on 127.0.0.1:443, answering "/" with `r`.
    TestServer& site(Reply r) {
        TestServer& s = serve(tls443());
        s.route("/", std::move(r));
        return s;
    }
    TestServer& first() { return servers.front(); }
};

class EndToEnd : public e2e::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (stopped()) return;
        threads_before_ = e2e::thread_count();
        dir_.emplace();
        ca_.emplace(dir_->path(), nptest::ExistingCa{ca_cert_, ca_key_});
        www_ = ca_->issue("www", {kHost}, {});
    }

    void TearDown() override {
        if (!dir_) return;
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child process was left behind";
        EXPECT_EQ(errno, ECHILD);
        EXPECT_EQ(e2e::thread_count_settled(threads_before_, 2s), threads_before_) << "a thread was left behind";
    }

    Stage stage() { return Stage{dir_->path(), *ca_, www_}; }

    // Runs the real binary with these arguments after its name and exactly
    // this environment, checks what every run must satisfy, and reports it.
    static e2e::ChildRun probe(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv{NETPROBE_BINARY};
        if (!kEmulator.empty()) argv.insert(argv.begin(), kEmulator);
        argv.insert(argv.end(), args.begin(), args.end());
        return run_checked(argv, env);
    }

    // The same for `argv`, a command that execs into the binary (such as
    // chroot), held to the same checks.
    static e2e::ChildRun run_checked(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
        std::vector<std::string> envp{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        envp.insert(envp.end(), env.begin(), env.end());
        e2e::ChildRun run = e2e::run_child(argv, envp, kHarnessLimit);
        const std::string stage = run.exit_code == 0 ? "-" : e2e::stage_of(line_of(run));
        report(run, stage);

        EXPECT_TRUE(run.started) << run.error;
        EXPECT_EQ(run.error, "");
        EXPECT_FALSE(run.timed_out) << "still running after " << kHarnessLimit.count() << " s; killed";
        EXPECT_EQ(run.term_signal, 0) << "ended by signal " << run.term_signal;
        EXPECT_EQ(run.err, "") << "standard error must stay empty";
        if (run.exit_code == 0) {
            EXPECT_EQ(run.out, "") << "a pass prints nothing";
        } else {
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_TRUE(!run.out.empty() && run.out.back() == '\n' && run.out.find('\n') == run.out.size() - 1)
                << "a failure prints exactly one line; got [" << run.out << "]";
        }
        EXPECT_LE(run.max_rss_kib, kMaxRssKib) << "peak RSS in KiB";
        if (run.exit_code != 0) {
            const auto meant = kStages.find(case_name());
            if (meant == kStages.end())
                ADD_FAILURE() << "case " << case_name()
                              << " failed, but kStages names no stage for it; line: " << line_of(run)
                              << "; netprobe-stage: " << stage;
            else
                EXPECT_EQ(stage, meant->second) << "the stage packaging/netprobe-stage tells of: " << line_of(run);
        }
        return run;
    }

    static void report(const e2e::ChildRun& run, const std::string& stage) {
        const std::string name = case_name();
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", run.seconds);
        std::printf("[ RESULT   ] %s | %d | %s | %s | %ld | %s\n", name.c_str(), run.exit_code, line_of(run).c_str(),
                    seconds, run.max_rss_kib, stage.c_str());
        std::fflush(stdout);
        testing::Test::RecordProperty("exit", run.exit_code);
        testing::Test::RecordProperty("output_line", line_of(run));
        testing::Test::RecordProperty("seconds", seconds);
        testing::Test::RecordProperty("peak_rss_kib", std::to_string(run.max_rss_kib));
        testing::Test::RecordProperty("stage", stage);
    }

private:
    int threads_before_ = 0;
    std::optional<nptest::TempDir> dir_;
    std::optional<nptest::TestPki> ca_;
    nptest::CertFiles www_;
};

std::string page_reply(std::size_t n) {
    return nptest::http_response(200, {{"Content-Type", "text/html"}}, nptest::page(n));
}

// A gzip-coded page that decodes to `n` bytes, its body padded with empty
// gzip members (which decode to nothing) to at least `wire` bytes.
std::string gzip_reply(std::size_t n, std::size_t wire) {
    std::string body = nptest::gzip(nptest::page(n));
    while (body.size() < wire) body += nptest::gzip("");
    return nptest::http_response(200, {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}, body);
}

std::string redirect(const std::string& location) { return nptest::http_response(302, {{"Location", location}}, ""); }

// What the one line of output must be: exactly a text ("" for no line), or
// matching an ECMAScript regex as a whole.
struct Expect {
    std::string text;
    bool pattern = false;
};
Expect no_line() { return {}; }
Expect exactly(std::string line) { return {std::move(line)}; }
Expect matching(std::string regex) { return {std::move(regex), true}; }
// A regex for `word` in any case.
std::string any_case(const std::string& word) {
    std::string out;
    for (char c : regex_escape(word)) {
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out += lower == upper ? std::string(1, c) : std::string{'[', lower, upper, ']'};
    }
    return out;
}

// A cause worded by libcurl or OpenSSL. Their sentences change between
// releases ("Couldn't connect" became "Could not connect"), so the cause is
// held to the words that tell its kind of failure from the others: each of
// `words` somewhere in it and none of `without`, in any case.
std::string cause_about(const std::vector<std::string>& words, const std::vector<std::string>& without = {}) {
    std::string re;
    for (const auto& w : words) re += "(?=.*" + any_case(w) + ")";
    for (const auto& w : without) re += "(?!.*" + any_case(w) + ")";
    return re + ".+";
}

// A failed fetch of the page itself: the line names it exactly, then the
// cause.
Expect page_error(const std::string& cause_regex) {
    return matching(regex_escape("Get \"" + kUrl + "\": ") + cause_regex);
}
// A read error: the cause alone, naming no request.
Expect read_error(const std::string& cause_regex) { return matching("(?!Get \")" + cause_regex); }

// A scripted situation and the outcome the binary must reach in it.
struct Scenario {
    const char* name;
    std::function<void(Stage&)> stage;
    int exit;
    Expect line;
    std::function<void(Stage&)> verify = {};  // checks on the servers afterwards
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class Outcome : public EndToEnd, public testing::WithParamInterface<Scenario> {};

TEST_P(Outcome, ExitAndLine) {
    const Scenario& sc = GetParam();
    Stage st = stage();
    ASSERT_NO_FATAL_FAILURE(sc.stage(st));
    e2e::ChildRun run = probe();
    st.seconds = run.seconds;
    EXPECT_EQ(run.exit_code, sc.exit);
    if (sc.line.pattern) {
        EXPECT_TRUE(std::regex_match(line_of(run), std::regex(sc.line.text)))
            << line_of(run) << "\n  !~ " << sc.line.text;
    } else {
        EXPECT_EQ(line_of(run), sc.line.text);
    }
    if (sc.verify) sc.verify(st);
}

// The one request that reached the site, and what it asked for.
void one_request_for_the_page(Stage& st) {
    auto reqs = st.first().requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/");
    std::string host;
    for (const auto& [name, value] : reqs[0].headers)
        if (name == "Host") host = value;
    EXPECT_EQ(host, kHost);
}

void no_request(Stage& st) {
    EXPECT_EQ(st.first().connections(), 1);
    EXPECT_TRUE(st.first().requests().empty()) << "no request may follow a failed handshake";
}

// ---------------------------------------------------------------------------
// Whole pages and the probe's own verdicts.

INSTANTIATE_TEST_SUITE_P(
    Page, Outcome,
    testing::Values(Scenario{"plain_50k", [](Stage& st) { st.site({page_reply(50 * 1024)}); }, 0, no_line(),
                             one_request_for_the_page},
                    Scenario{"gzip_50k",
                             [](Stage& st) {
                                 st.site({nptest::http_response(
                                     200, {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}},
                                     nptest::gzip(nptest::page(50 * 1024)))});
                             },
                             0, no_line(), one_request_for_the_page},
                    Scenario{"short_page", [](Stage& st) { st.site({page_reply(100)}); }, 1, exactly("Page to small")},
                    // The least that passes, and one byte less; decoded, the
                    // gzip variants' counts are the same, their wire sizes
                    // on the other side of the bound.
                    Scenario{"exactly_500", [](Stage& st) { st.site({page_reply(500)}); }, 0, no_line(),
                             one_request_for_the_page},
                    Scenario{"just_499", [](Stage& st) { st.site({page_reply(499)}); }, 1, exactly("Page to small")},
                    Scenario{"gzip_500_from_fewer_wire_bytes", [](Stage& st) { st.site({gzip_reply(500, 0)}); }, 0,
                             no_line(), one_request_for_the_page},
                    Scenario{"gzip_499_from_more_wire_bytes", [](Stage& st) { st.site({gzip_reply(499, 600)}); }, 1,
                             exactly("Page to small")},
                    // Ten redirects; the tenth Location is relative, and the
                    // line shows it exactly as sent.
                    Scenario{"redirect_limit",
                             [](Stage& st) {
                                 TestServer& s = st.site({redirect("/r1")});
                                 for (int i = 1; i < 9; ++i)
                                     s.route("/r" + std::to_string(i), {redirect("/r" + std::to_string(i + 1))});
                                 s.route("/r9", {redirect("next?n=10")});
                                 s.route("/next?n=10", {page_reply(1000)});
                             },
                             1, exactly(R"(Get "next?n=10": stopped after 10 redirects)"),
                             [](Stage& st) { EXPECT_EQ(st.first().requests().size(), 10u); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// No final response: the line names the page and libcurl's cause. A refused
// connection names the host and port; a certificate failure names the
// certificate, but not a connection.

INSTANTIATE_TEST_SUITE_P(
    FetchError, Outcome,
    testing::Values(Scenario{"refused", [](Stage&) {}, 1,
                             page_error(cause_about({"connect", kHost, "443"}, {"certificate", "time"}))},
                    Scenario{"unknown_ca",
                             [](Stage& st) {
                                 nptest::TestPki stranger(st.dir, "stranger-ca");
                                 ServerOptions o = st.tls443();
                                 o.cert = stranger.issue("stranger", {kHost}, {});
                                 st.serve(o).route("/", {page_reply(1000)});
                             },
                             1, page_error(cause_about({"certificate", "issuer"}, {"connect", "expired"})),
                             no_request},
                    Scenario{"other_name",
                             [](Stage& st) {
                                 ServerOptions o = st.tls443();
                                 o.cert = st.ca.issue("other", {"other.example"}, {"127.0.0.1"});
                                 st.serve(o).route("/", {page_reply(1000)});
                             },
                             1, page_error(cause_about({"certificate", "name", kHost}, {"connect", "issuer"})),
                             no_request},
                    Scenario{"expired",
                             [](Stage& st) {
                                 ServerOptions o = st.tls443();
                                 o.cert = st.ca.issue("expired", {kHost}, {}, -2 * 86400, -86400);
                                 st.serve(o).route("/", {page_reply(1000)});
                             },
                             1, page_error(cause_about({"certificate", "expired"}, {"connect", "issuer"})),
                             no_request}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// No network at all: the sandbox leaves even loopback down (see main.cpp).

INSTANTIATE_TEST_SUITE_P(Offline, Outcome,
                         testing::Values(Scenario{
                             "no_network",
                             [](Stage&) { ASSERT_FALSE(loopback_up()) << "this case needs the sandbox's --no-lo"; }, 1,
                             page_error(cause_about({"resolve", kHost}))}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The fault matrix: servers that misbehave in every way that could make a
// probe hang, crash, grow or lie. Each ends in exit 1 and one line, but for
// the gzip bomb, which is a valid page.

std::string head_without_length() { return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"; }

std::string binary_garbage() {
    std::mt19937 gen(20240601);
    std::string s(4096, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// A header section of about 4 MiB, then a proper page.
std::string huge_head() {
    std::string r = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
    const std::string value(1000, 'h');
    for (int i = 0; r.size() < (4u << 20); ++i) r += "X-Filler-" + std::to_string(i) + ": " + value + "\r\n";
    return r + "Content-Length: 1000\r\n\r\n" + nptest::page(1000);
}

// 1 GiB of zeros as 1024 concatenated gzip members of 1 MiB each: about 1 MB
// on the wire.
std::string gzip_bomb() {
    const std::string member = nptest::gzip(std::string(1 << 20, '\0'));
    std::string body;
    body.reserve(member.size() * 1024);
    for (int i = 0; i < 1024; ++i) body += member;
    return nptest::http_response(200, {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}, body);
}

// A time limit ran out ("timed out", "timeout").
const std::string kTimedOut = cause_about({"time", "out"});

// The run ended when `limit`, one of the program's own, ran out: not before
// it (but for half a second of timer granularity), and not so long after it
// that another limit could have ended it. The harness's time holds the
// process's start and end too.
std::function<void(Stage&)> ended_by(std::chrono::seconds limit, std::function<void(Stage&)> also = {}) {
    return [limit, also](Stage& st) {
        EXPECT_GE(st.seconds, std::chrono::duration<double>(limit - 500ms).count()) << "ended before the limit";
        EXPECT_LT(st.seconds, std::chrono::duration<double>(limit + 5s).count()) << "ended well after the limit";
        if (also) also(st);
    };
}

INSTANTIATE_TEST_SUITE_P(
    Fault, Outcome,
    testing::Values(
        // Connect limit: the TCP connection is accepted, TLS never answered.
        Scenario{"never_speaks",
                 [](Stage& st) {
                     ServerOptions o = st.tls443();
                     o.tls_then_hang = true;
                     st.serve(o);
                 },
                 1, page_error(kTimedOut), ended_by(kConnectLimit)},
        Scenario{"request_never_answered", [](Stage& st) { st.site({.silent = true}); }, 1,
                 page_error(kTimedOut),
                 ended_by(kRunLimit, [](Stage& st) { EXPECT_EQ(st.first().requests().size(), 1u); })},
        // Headers at once, then the body a byte a second: a read error.
        Scenario{"drip_body",
                 [](Stage& st) {
                     const std::string head =
                         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000\r\n\r\n";
                     st.site({.bytes = head + nptest::page(5000), .drip = 1s, .drip_from = head.size()});
                 },
                 1, read_error(kTimedOut), ended_by(kRunLimit)},
        Scenario{"endless_body", [](Stage& st) { st.site({.bytes = head_without_length(), .endless = 64 * 1024}); }, 1,
                 read_error(kTimedOut), ended_by(kRunLimit)},
        Scenario{"text_garbage", [](Stage& st) { st.site({"this is not http\r\n\r\n" + nptest::page(1000)}); }, 1,
                 page_error(cause_about({"HTTP/0.9"}))},
        Scenario{"binary_garbage", [](Stage& st) { st.site({binary_garbage()}); }, 1,
                 page_error(cause_about({"HTTP/0.9"}))},
        // libcurl's own cap on a header section, 300 KiB, stops the read.
        Scenario{"huge_header_section", [](Stage& st) { st.site({huge_head()}); }, 1,
                 page_error(cause_about({"header", "large"}))},
        Scenario{"reset_in_headers",
                 [](Stage& st) {
                     st.site({"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Cut-He", Reply::Then::reset});
                 },
                 1, page_error(cause_about({"reset"}))},
        // After the header section the failure is the read error alone.
        Scenario{"reset_in_body",
                 [](Stage& st) {
                     st.site({"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 50000\r\n\r\n" +
                                  nptest::page(20000),
                              Reply::Then::reset});
                 },
                 1, read_error(cause_about({"reset"}))},
        Scenario{"tls_handshake_cut",
                 [](Stage& st) {
                     ServerOptions o = st.tls443();
                     o.tls_cut_after = 60;
                     st.serve(o);
                 },
                 1,
                 page_error(cause_about({"SSL", "connect"}, {"certificate", "time"})), no_request},
        Scenario{"location_file_passwd", [](Stage& st) { st.site({redirect("file:///etc/passwd")}); }, 1,
                 matching(regex_escape(R"(Get "file:///etc/passwd": )") + cause_about({"protocol", "\"file\""}))},
        // The body is read to its end and counted, never kept.
        Scenario{"gzip_bomb_1GiB", [](Stage& st) { st.site({gzip_bomb()}); }, 0, no_line(), one_request_for_the_page}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The host has an IPv6 address that never answers and a live IPv4 one:
// [v6]:443 swallows SYNs, a listener whose accept queue is full and never
// drained making the kernel drop new SYNs unanswered, as a black-holed route
// would. libcurl's happy eyeballs must still reach the site over IPv4, well
// inside the connect limit.
//
// DualStack: /etc/hosts lists ::1 first and 127.0.0.1 second (see main.cpp).
// HostsOrder: it lists 2001:db8::1 (on loopback) first and 127.0.0.1, which
// the line for localhost has named already, second: the order in which
// c-ares 1.34 (Debian 13's) keeps only the IPv6 address, since it files a
// line under the first earlier line that shares its address or its name.

void black_hole_443(Stage& st, const std::string& v6) {
    ASSERT_EQ(resolve(kHost), (std::vector<std::string>{v6, "127.0.0.1"})) << "needs the sandbox of its suite";
    st.serve(ServerOptions{.ipv6 = true, .address = v6, .never_accept = true, .port = 443, .backlog = 0});
    // One connection fills a queue of backlog 0; the kernel completes it.
    int filler = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(filler, 0);
    st.fds.push_back(filler);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, v6.c_str(), &a.sin6_addr), 1);
    a.sin6_port = htons(443);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    st.site({page_reply(2000)});
    st.overflows_before = listen_overflows();
}

// Both addresses tried: a SYN dropped at [v6]:443, one request over IPv4,
// and the run ended well inside the connect limit.
void tried_both(Stage& st) {
    EXPECT_GT(listen_overflows(), st.overflows_before) << "the probe never tried the IPv6 address";
    auto& v4 = st.servers.back();
    EXPECT_EQ(v4.requests().size(), 1u) << "the probe never reached the IPv4 address";
    EXPECT_LT(st.seconds, kConnectLimit.count() / 2.0) << "the IPv4 address was tried only near the connect limit";
}

INSTANTIATE_TEST_SUITE_P(DualStack, Outcome,
                         testing::Values(Scenario{"ipv6_black_hole", [](Stage& st) { black_hole_443(st, "::1"); }, 0,
                                                  no_line(), tried_both}),
                         [](const auto& info) { return std::string(info.param.name); });

// A static build that links Debian's c-ares unpatched, as scripts/build-static
// says it does where the archive serves no c-ares source to patch, has the
// fault: the host resolves to its IPv6 address alone, and the run ends at
// the connect limit. The case then expects exactly that, so that it fails
// once the library linked no longer drops the address.
constexpr bool kCaresHostsFault = NETPROBE_E2E_CARES_HOSTS_FAULT;

void tried_ipv6_alone(Stage& st) {
    EXPECT_GT(listen_overflows(), st.overflows_before) << "the probe never tried the IPv6 address";
    EXPECT_TRUE(st.servers.back().requests().empty()) << "the probe reached the IPv4 address: is c-ares fixed?";
}

void black_hole_listed_first(Stage& st) { black_hole_443(st, "2001:db8::1"); }

INSTANTIATE_TEST_SUITE_P(HostsOrder, Outcome,
                         testing::Values(kCaresHostsFault
                                             ? Scenario{"ipv6_black_hole_listed_first", black_hole_listed_first, 1,
                                                        page_error(kTimedOut), tried_ipv6_alone}
                                             : Scenario{"ipv6_black_hole_listed_first", black_hole_listed_first, 0,
                                                        no_line(), tried_both}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Name resolution that fails or hangs. The host is not in /etc/hosts (see
// main.cpp), and /etc/resolv.conf names scripted name servers on loopback.
// glibc alone takes half a minute to give up on three silent servers; the
// run must end within its connect limit all the same, with 1 s to spare for
// the process to start and end.

// A lookup that ran out of time, or one that got a definite answer.
const std::string kResolveTimedOut = cause_about({"resolv", "time", "out"});
const std::string kNotFound = cause_about({"resolve", kHost}, {"time"});

struct DnsCase {
    const char* name;
    int servers;  // how many name servers resolv.conf lists: 127.0.0.53 and on
    e2e::DnsServer::Answer answer;
    std::string cause;  // a regex for the cause
    std::chrono::milliseconds delay = {};
};
void PrintTo(const DnsCase& c, std::ostream* os) { *os << c.name; }

class Resolver : public EndToEnd, public testing::WithParamInterface<DnsCase> {};

TEST_P(Resolver, EndsWithinTheConnectLimit) {
    const DnsCase& c = GetParam();
    ASSERT_TRUE(resolve(kHost).empty()) << "needs the Dns sandbox, whose /etc/hosts does not name " << kHost;
    nptest::TempDir etc;
    std::string conf;
    std::list<e2e::DnsServer> servers;
    for (int i = 0; i < c.servers; ++i) {
        const std::string addr = "127.0.0." + std::to_string(53 + i);
        servers.emplace_back(addr, c.answer, c.delay);
        conf += "nameserver " + addr + "\n";
    }
    std::ofstream(etc.path() + "/resolv.conf") << conf;
    std::ofstream(etc.path() + "/nsswitch.conf") << "hosts: files dns\n";
    const e2e::BindMount resolv(etc.path() + "/resolv.conf", "/etc/resolv.conf");
    const e2e::BindMount nss(etc.path() + "/nsswitch.conf", "/etc/nsswitch.conf");

    e2e::ChildRun run = probe();
    EXPECT_EQ(run.exit_code, 1);
    const Expect line = page_error(c.cause);
    // A resolver whose own tries run out before the connect limit ends the
    // lookup itself, and libcurl then says the name did not resolve: c-ares
    // cuts a random share off each retry's timeout, so its tries can end
    // just before the limit. Only a run that ended by the limit may say so
    // where a timeout was staged; the harness's time holds the process's
    // start and end too, which take a few hundred milliseconds more on a
    // loaded machine (one that did fail at 10.00 s on two busy cores).
    const std::string got = line_of(run);
    const bool gave_up_first = c.cause == kResolveTimedOut &&
                               run.seconds < std::chrono::duration<double>(kConnectLimit + 500ms).count() &&
                               std::regex_match(got, std::regex(page_error(kNotFound).text));
    EXPECT_TRUE(gave_up_first || std::regex_match(got, std::regex(line.text))) << got << "\n  !~ " << line.text;
    EXPECT_LE(run.seconds, std::chrono::duration<double>(kConnectLimit + 1s).count());
    int queries = 0;
    for (const auto& s : servers) queries += s.queries();
    EXPECT_GT(queries, 0) << "the resolver never asked the scripted name servers";
}

INSTANTIATE_TEST_SUITE_P(
    Dns, Resolver,
    testing::Values(DnsCase{"silent_server", 1, e2e::DnsServer::Answer::none, kResolveTimedOut},
                    DnsCase{"three_silent_servers", 3, e2e::DnsServer::Answer::none, kResolveTimedOut},
                    DnsCase{"nxdomain", 1, e2e::DnsServer::Answer::nxdomain, kNotFound},
                    DnsCase{"servfail", 1, e2e::DnsServer::Answer::servfail, kNotFound},
                    DnsCase{"answer_after_15s", 1, e2e::DnsServer::Answer::late, kResolveTimedOut, 15s}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The binary confines itself before its first byte goes out (see confine.h).
// While it waits on a slow page, /proc shows no_new_privs set and a seccomp
// filter in force.

// /proc/<pid>/status of a running process whose executable is `path`, or ""
// when none runs. Under an emulator, the process is the emulator's, running
// `path`.
std::string status_of_running(const std::string& path) {
    const std::filesystem::path exe = std::filesystem::canonical(kEmulator.empty() ? path : kEmulator);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code err;
        if (std::filesystem::read_symlink(entry.path() / "exe", err) != exe) continue;
        if (!kEmulator.empty()) {
            std::ifstream cmdline(entry.path() / "cmdline");
            std::string arg0, arg1;
            if (!std::getline(cmdline, arg0, '\0') || !std::getline(cmdline, arg1, '\0') || arg1 != path) continue;
        }
        std::ifstream in(entry.path() / "status");
        std::stringstream status;
        status << in.rdbuf();
        return status.str();
    }
    return "";
}

TEST_F(EndToEnd, ConfinedWhileItWaits) {
    Stage st = stage();
    // About 2 s for the whole page, a byte every 2 ms after the header.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\n\r\n";
    st.site({.bytes = head + nptest::page(1000), .drip = 2ms, .drip_from = head.size()});

    // The status last read of the running binary: past its first
    // milliseconds, it is confined for good.
    std::atomic<bool> done{false};
    std::string status;
    std::thread watch([&] {
        while (!done) {
            if (std::string s = status_of_running(NETPROBE_BINARY); !s.empty()) status = std::move(s);
            std::this_thread::sleep_for(20ms);
        }
    });
    e2e::ChildRun run = probe();
    done = true;
    watch.join();

    EXPECT_EQ(run.exit_code, 0);
    ASSERT_FALSE(status.empty()) << "never saw the binary running";
    EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
    // qemu-user (7.2) answers seccomp(2) and Landlock's calls with ENOSYS and
    // prctl(PR_SET_SECCOMP) with EINVAL, so that a program cannot forbid the
    // calls the emulator itself makes: the probe runs on without them.
    if (!kEmulator.empty())
        GTEST_SKIP() << "no seccomp filter or Landlock under " << kEmulator
                     << ", which refuses both: only no_new_privs and the run were checked";
    EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << status;
}

// ---------------------------------------------------------------------------
// The environment and the command line change nothing.

// The site redirects to plain http on port 80, so that the variables for
// http addresses are put to the test as well as those for https.
struct ProxyCase {
    const char* name;
    std::vector<const char*> vars;
};
void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyVariables : public EndToEnd, public testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyVariables, AreIgnored) {
    Stage st = stage();
    TestServer& site = st.site({redirect("http://" + kHost + "/plain")});
    TestServer& plain = st.serve(ServerOptions{.port = 80});
    plain.route("/plain", {page_reply(2000)});
    // The trap answers anything, as a proxy would, so using it would show.
    TestServer& trap = st.serve(ServerOptions{});
    trap.fallback({page_reply(2000)});

    std::vector<std::string> env;
    for (const char* var : GetParam().vars) env.push_back(std::string(var) + "=" + trap.origin());
    e2e::ChildRun run = probe({}, env);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(trap.connections(), 0);
    EXPECT_EQ(site.requests().size(), 1u);
    EXPECT_EQ(plain.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Env, ProxyVariables,
    testing::Values(ProxyCase{"http_proxy", {"http_proxy"}}, ProxyCase{"https_proxy", {"https_proxy"}},
                    ProxyCase{"HTTP_PROXY", {"HTTP_PROXY"}}, ProxyCase{"HTTPS_PROXY", {"HTTPS_PROXY"}},
                    ProxyCase{"all_proxy", {"all_proxy"}}, ProxyCase{"ALL_PROXY", {"ALL_PROXY"}},
                    ProxyCase{"all_six",
                              {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The caller has gone away before the line is written (a health check that
// gave up, a pipeline whose reader ended): the write fails, and the run ends
// with its exit status all the same, not by SIGPIPE.
TEST_F(EndToEnd, ExitsWithItsStatusWhenNoOneReadsTheLine) {
    Stage st = stage();
    st.site({page_reply(100)});
    std::vector<std::string> argv{NETPROBE_BINARY};
    if (!kEmulator.empty()) argv.insert(argv.begin(), kEmulator);
    const e2e::ChildRun run =
        e2e::run_child(argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, kHarnessLimit, e2e::Output::reader_gone);
    EXPECT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.term_signal, 0) << "ended by signal " << run.term_signal;
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "") << "standard error must stay empty";
    EXPECT_EQ(st.first().requests().size(), 1u);
}

TEST_F(EndToEnd, KeyLogFileIsNeverWritten) {
    Stage st = stage();
    st.site({page_reply(2000)});
    nptest::TempDir keys;
    const std::string keylog = keys.path() + "/keys.log";
    e2e::ChildRun run = probe({}, {"SSLKEYLOGFILE=" + keylog});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(keylog));
    EXPECT_TRUE(std::filesystem::is_empty(keys.path()));
}

struct ArgsCase {
    const char* name;
    std::vector<std::string> args;  // "{trap}" stands for the trap's origin
};
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class Arguments : public EndToEnd, public testing::WithParamInterface<ArgsCase> {};

TEST_P(Arguments, AreIgnored) {
    Stage st = stage();
    TestServer& site = st.site({page_reply(2000)});
    TestServer& trap = st.serve(ServerOptions{});
    trap.fallback({page_reply(2000)});
    std::vector<std::string> args = GetParam().args;
    for (auto& a : args)
        if (auto at = a.find("{trap}"); at != std::string::npos) a.replace(at, 6, trap.origin());
    e2e::ChildRun run = probe(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(site.requests().size(), 1u);
    EXPECT_EQ(trap.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cli, Arguments,
                         testing::Values(ArgsCase{"help", {"--help"}}, ArgsCase{"unknown_option", {"-x"}},
                                         ArgsCase{"url", {"{trap}/"}},
                                         ArgsCase{"many", {"--version", "-v", "--url", "{trap}/", "--", "-"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The trusted roots on each distribution's layout (see src/trust_store.h).
// The binary runs chrooted in a root of its own that holds only what a
// minimal container image would: the binary, the files it loads, the name
// service files and one layout's trust store with the sandbox's CA in it.
// The site is served as ever on 127.0.0.1:443: chroot changes the files the
// binary sees, not its network.

const std::string kToolPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// The line when no layout's trust store is there.
const std::string kNoTrustStore =
    "Get \"" + kUrl +
    "\": no trusted root certificates: no hash links in /etc/ssl/certs and no bundle at "
    "/etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt, "
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, /etc/ssl/ca-bundle.pem or /etc/ssl/cert.pem";

// Runs a helper tool to its end; fails the test unless it succeeds.
e2e::ChildRun run_tool(const std::vector<std::string>& argv) {
    e2e::ChildRun run = e2e::run_child(argv, {kToolPath}, 60s);
    EXPECT_TRUE(run.started && run.error.empty() && run.exit_code == 0)
        << argv[0] << " failed (exit " << run.exit_code << "): " << run.error << run.err;
    return run;
}

// The files `binary` loads besides itself, as ldd lists them: the dynamic
// loader and the shared objects, each at the path it is loaded from. None
// for a static binary. No NSS module is among them, nor needed: from glibc
// 2.34, "hosts: files" is resolved inside libc itself.
std::vector<std::string> loaded_files(const std::string& binary) {
    const e2e::ChildRun run = e2e::run_child({"/usr/bin/ldd", binary}, {kToolPath}, 60s);
    std::vector<std::string> files;
    if (run.exit_code != 0) {
        // A static binary that is not position-independent.
        EXPECT_NE((run.out + run.err).find("not a dynamic executable"), std::string::npos)
            << "ldd failed (exit " << run.exit_code << "): " << run.error << run.err;
        return files;
    }
    std::istringstream words(run.out);
    for (std::string w; words >> w;)
        if (w.front() == '/') files.push_back(w);
    return files;
}

// A sanitizer build's runtime reads /proc/self/maps as it starts and ends;
// the program itself needs no /proc.
constexpr bool kNeedsProc = NETPROBE_E2E_NEEDS_PROC;

// Mounts a proc file system at `target` for as long as it lives, in the
// sandbox's own mount namespace.
class ProcMount {
public:
    explicit ProcMount(std::string target) : target_(std::move(target)) {
        std::filesystem::create_directories(target_);
        if (mount("proc", target_.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            throw std::runtime_error("cannot mount proc on " + target_ + ": " + std::strerror(errno));
    }
    ~ProcMount() { umount2(target_.c_str(), MNT_DETACH); }
    ProcMount(const ProcMount&) = delete;
    ProcMount& operator=(const ProcMount&) = delete;

private:
    std::string target_;
};

// A file of the root: made with its directories. `from` is copied in, or
// `target` is what a symlink holds.
void put_file(const std::string& root, const std::string& path, const std::string& from) {
    std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
    std::filesystem::copy_file(from, root + path);
}
void put_symlink(const std::string& root, const std::string& path, const std::string& target) {
    std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
    std::filesystem::create_symlink(target, root + path);
}

// Makes `root` a root of its own for the binary, at /usr/bin/netprobe, with
// what it loads, an /etc/hosts that sends kHost to 127.0.0.1 and name
// service settings that ask no name server. No trust store, no /dev, and no
// /proc unless kNeedsProc.
void make_root(const std::string& root) {
    for (const std::string& f : loaded_files(NETPROBE_BINARY)) put_file(root, f, f);
    put_file(root, "/usr/bin/netprobe", NETPROBE_BINARY);
    std::filesystem::create_directory(root + "/etc");
    const std::pair<const char*, std::string> etc[] = {
        {"/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 " + kHost + "\n"},
        {"/etc/nsswitch.conf", "hosts: files\n"},
        {"/etc/resolv.conf", "# no name server: /etc/hosts alone names the hosts\n"},
    };
    for (const auto& [path, text] : etc) ASSERT_TRUE(std::ofstream(root + path) << text) << root + path;
}

// The sandbox's CA as the only root of a hashed directory, `openssl rehash`
// linking it by its hash as on Debian.
void hashed_dir(const std::string& root, const nptest::TestPki& ca) {
    put_file(root, "/etc/ssl/certs/netprobe-sandbox-ca.pem", ca.ca_file());
    run_tool({"/usr/bin/openssl", "rehash", root + "/etc/ssl/certs"});
}

struct TrustLayoutCase {
    const char* name;
    // Puts the trust store, holding the sandbox's CA, where the layout has it.
    std::function<void(const std::string& root, const nptest::TestPki& ca)> place;
    bool found;  // whether the binary is to find it
};
void PrintTo(const TrustLayoutCase& c, std::ostream* os) { *os << c.name; }

class TrustLayout : public EndToEnd, public testing::WithParamInterface<TrustLayoutCase> {};

TEST_P(TrustLayout, InARootOfItsOwn) {
    const TrustLayoutCase& c = GetParam();
    if (!kEmulator.empty()) GTEST_SKIP() << "a root of its own would need " << kEmulator << " and its libraries inside";
    Stage st = stage();
    TestServer& site = st.site({page_reply(2000)});
    nptest::TempDir root;
    ASSERT_NO_FATAL_FAILURE(make_root(root.path()));
    ASSERT_NO_FATAL_FAILURE(c.place(root.path(), st.ca));
    std::optional<ProcMount> proc;
    if (kNeedsProc) proc.emplace(root.path() + "/proc");

    e2e::ChildRun run = run_checked({"/usr/sbin/chroot", root.path(), "/usr/bin/netprobe"});
    if (c.found) {
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(line_of(run), "");
        one_request_for_the_page(st);
    } else {
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(line_of(run), kNoTrustStore);
        EXPECT_EQ(site.connections(), 0) << "no connection may be made without a trust store";
    }
}

INSTANTIATE_TEST_SUITE_P(
    TrustStore, TrustLayout,
    testing::Values(
        // Debian and Ubuntu: the hashed directory, with the bundle beside it.
        TrustLayoutCase{"debian",
                        [](const std::string& root, const nptest::TestPki& ca) {
                            hashed_dir(root, ca);
                            put_file(root, "/etc/ssl/certs/ca-certificates.crt", ca.ca_file());
                        },
                        true},
        // A container that copied Debian's /etc/ssl/certs but not the files
        // its links lead to: the hash links dangle, the bundle serves.
        TrustLayoutCase{"debian_copied_links",
                        [](const std::string& root, const nptest::TestPki& ca) {
                            hashed_dir(root, ca);
                            std::filesystem::remove(root + "/etc/ssl/certs/netprobe-sandbox-ca.pem");
                            put_symlink(root, "/etc/ssl/certs/netprobe-sandbox-ca.pem",
                                        "/usr/share/ca-certificates/netprobe/sandbox-ca.crt");
                            put_file(root, "/etc/ssl/certs/ca-certificates.crt", ca.ca_file());
                        },
                        true},
        // Alpine and distroless: the bundle alone.
        TrustLayoutCase{"distroless",
                        [](const std::string& root, const nptest::TestPki& ca) {
                            put_file(root, "/etc/ssl/certs/ca-certificates.crt", ca.ca_file());
                        },
                        true},
        // RHEL, Fedora and CentOS: the extracted bundle, its compatibility
        // link, and /etc/ssl/certs leading to a directory without hash links.
        TrustLayoutCase{"rhel",
                        [](const std::string& root, const nptest::TestPki& ca) {
                            put_file(root, "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", ca.ca_file());
                            put_symlink(root, "/etc/pki/tls/certs/ca-bundle.crt",
                                        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem");
                            put_symlink(root, "/etc/ssl/certs", "../pki/tls/certs");
                        },
                        true},
        TrustLayoutCase{"rhel_extracted_only",
                        [](const std::string& root, const nptest::TestPki& ca) {
                            put_file(root, "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", ca.ca_file());
                        },
                        true},
        TrustLayoutCase{"opensuse",
                        [](const std::string& root, const nptest::TestPki& ca) {
                            put_file(root, "/var/lib/ca-certificates/ca-bundle.pem", ca.ca_file());
                            put_symlink(root, "/etc/ssl/ca-bundle.pem", "/var/lib/ca-certificates/ca-bundle.pem");
                        },
                        true},
        TrustLayoutCase{"other",
                        [](const std::string& root, const nptest::TestPki& ca) {
                            put_file(root, "/etc/ssl/cert.pem", ca.ca_file());
                        },
                        true},
        TrustLayoutCase{"none", [](const std::string&, const nptest::TestPki&) {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
