// SPDX-License-Identifier: MIT
// What the static build promises beyond the others, held by its real binary
// inside scripts/sandbox (see main.cpp), where its host leads to this
// process's servers on 127.0.0.1:443:
//  - at run time it loads no shared object (no name service module among
//    them) and no OpenSSL configuration, provider or engine, whatever the
//    system's files and the environment say;
//  - its TLS policy is Debian 12's wherever it runs: TLS 1.2 or later at
//    OpenSSL security level 2.
// Built only with NETPROBE_STATIC.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child.h"
#include "dns_server.h"
#include "e2e.h"
#include "pki.h"
#include "sandbox_test.h"
#include "stage.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;

const std::string kHost = NETPROBE_E2E_HOST;
const std::string kUrl = NETPROBE_E2E_URL;
// The program's own limit on a run, and 20 s more for the harness.
constexpr std::chrono::seconds kHarnessLimit{NETPROBE_E2E_TIMEOUT + 20};
const std::string kToolPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

std::string page_reply() {
    return nptest::http_response(200, {{"Content-Type", "text/html"}, {"Connection", "close"}}, nptest::page(2000));
}

std::string line_of(const e2e::ChildRun& run) {
    std::string line = run.out;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// Runs a helper tool to its end; fails the test unless it succeeds.
void run_tool(const std::vector<std::string>& argv) {
    const e2e::ChildRun run = e2e::run_child(argv, {kToolPath}, 60s);
    EXPECT_TRUE(run.started && run.error.empty() && run.exit_code == 0)
        << argv[0] << " " << argv[1] << " failed (exit " << run.exit_code << "): " << run.error << run.err;
}

// Writes an OpenSSL configuration into `dir` and returns the environment
// that points OpenSSL at it: OPENSSL_CONF names the file, OPENSSL_MODULES
// and OPENSSL_ENGINES the directory. Were it read, every connection would
// get `ssl_settings` (openssl.cnf's "system_default" lines) and, with
// `provider`, OpenSSL would load the provider module poison.so from `dir`.
std::vector<std::string> openssl_env(const std::string& dir, const std::string& ssl_settings, bool provider) {
    std::ofstream cnf(dir + "/openssl.cnf");
    cnf << "openssl_conf = init\n[init]\nssl_conf = ssl\n";
    if (provider) cnf << "providers = providers\n";
    cnf << "[ssl]\nsystem_default = defaults\n[defaults]\n" << ssl_settings << "\n";
    if (provider) {
        cnf << "[providers]\ndefault = default_provider\npoison = poison_provider\n"
               "[default_provider]\nactivate = 1\n[poison_provider]\nmodule = poison.so\nactivate = 1\n";
    }
    return {"OPENSSL_CONF=" + dir + "/openssl.cnf", "OPENSSL_MODULES=" + dir, "OPENSSL_ENGINES=" + dir};
}

class StaticBinary : public e2e::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (stopped()) return;
        ca_.emplace(dir_.path(), nptest::ExistingCa{ca_cert_, ca_key_});
    }

    const std::string& dir() const { return dir_.path(); }
    const nptest::TestPki& ca() const { return *ca_; }

    // A certificate for the probe's host from the sandbox's CA, made with the
    // openssl tool: `newkey` as `openssl req -newkey` takes it, signed with
    // `digest`. The test support's own issues EC P-256 with SHA-256 alone.
    nptest::CertFiles issue(const std::string& stem, const std::vector<std::string>& newkey,
                            const std::string& digest) const {
        const std::string base = dir() + "/" + stem;
        std::vector<std::string> req{"/usr/bin/openssl", "req", "-new", "-nodes", "-subj", "/CN=netprobe " + stem,
                                     "-keyout", base + "-key.pem", "-out", base + ".csr", "-newkey"};
        req.insert(req.end(), newkey.begin(), newkey.end());
        run_tool(req);
        std::ofstream(base + ".ext") << "subjectAltName=DNS:" << kHost
                                     << "\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n";
        run_tool({"/usr/bin/openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca_cert_, "-CAkey", ca_key_,
                  "-set_serial", std::to_string(++serial_), "-days", "2", "-" + digest, "-extfile", base + ".ext",
                  "-out", base + ".pem"});
        return {base + ".pem", base + "-key.pem"};
    }

    // Runs `argv` (the binary, or a tracer that runs it) as a health check
    // would, with exactly `env` besides PATH, and checks what every run of
    // the binary must satisfy. With `stage`, a failed run's stage as
    // packaging/netprobe-stage tells it from the line is put there, and
    // reported with the run.
    static e2e::ChildRun run_checked(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                     std::string* stage = nullptr) {
        std::vector<std::string> envp{kToolPath};
        envp.insert(envp.end(), env.begin(), env.end());
        e2e::ChildRun run = e2e::run_child(argv, envp, kHarnessLimit);
        EXPECT_TRUE(run.started) << run.error;
        EXPECT_EQ(run.error, "");
        EXPECT_FALSE(run.timed_out) << "still running after " << kHarnessLimit.count() << " s; killed";
        EXPECT_EQ(run.term_signal, 0) << "ended by signal " << run.term_signal;
        EXPECT_EQ(run.err, "") << "standard error must stay empty";
        std::string staged = "-";
        if (stage != nullptr && run.exit_code != 0) {
            staged = *stage = e2e::stage_of(line_of(run));
            testing::Test::RecordProperty("stage", staged);
        }
        std::printf("[ RESULT   ] %s | %d | %s | %s\n", testing::UnitTest::GetInstance()->current_test_info()->name(),
                    run.exit_code, line_of(run).c_str(), staged.c_str());
        return run;
    }

private:
    nptest::TempDir dir_;
    std::optional<nptest::TestPki> ca_;
    mutable int serial_ = 1000;
};

// ---------------------------------------------------------------------------
// Nothing is loaded at run time. The binary runs under strace while the
// environment names an OpenSSL configuration that would load a provider
// module, and /etc/nsswitch.conf names a name service module before "files"
// and "dns": a static glibc's getaddrinfo, getpwnam and the like would load
// it from the host as libnss_netprobepoison.so.2 (the control below shows
// one doing so). c-ares, libcurl's resolver here, reads /etc/hosts,
// /etc/resolv.conf and /etc/nsswitch.conf itself and loads nothing.

// One file-system call of a trace (strace -e trace=%file) and the path it
// named.
struct PathCall {
    std::string call;
    std::string path;
};
void PrintTo(const PathCall& c, std::ostream* os) { *os << c.call << "(\"" << c.path << "\")"; }

std::vector<PathCall> traced_paths(const std::string& log_file) {
    std::ifstream log(log_file);
    // "PID call(args..." with the first quoted argument being the path; a
    // call resumed after another thread's ("<... openat resumed>") shows its
    // path on the line where it began.
    static const std::regex line_re(R"(^(?:\d+\s+)?([a-z0-9_]+)\([^"]*"((?:[^"\\]|\\.)*)\")");
    std::vector<PathCall> calls;
    for (std::string line; std::getline(log, line);) {
        std::smatch m;
        if (std::regex_search(line, m, line_re)) calls.push_back({m[1], m[2]});
    }
    return calls;
}

bool is_shared_object(const std::string& path) {
    static const std::regex so_re(R"(\.so(\.[0-9.]+)?$)");
    return std::regex_search(path, so_re);
}

bool opened(const std::vector<PathCall>& calls, const std::string& prefix) {
    for (const auto& c : calls)
        if ((c.call == "open" || c.call == "openat") && c.path.rfind(prefix, 0) == 0) return true;
    return false;
}

struct TraceCase {
    const char* name;
    bool name_server;  // the host is looked up from a name server, not /etc/hosts
};
void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class Trace : public StaticBinary, public testing::WithParamInterface<TraceCase> {};

TEST_P(Trace, LoadsNothingAtRunTime) {
    ASSERT_EQ(access(NETPROBE_E2E_STRACE, X_OK), 0) << NETPROBE_E2E_STRACE << " is missing: apt-get install strace";
    nptest::TestServer site(
        nptest::ServerOptions{.tls = true, .cert = ca().issue("www", {kHost}, {}), .port = 443});
    site.route("/", {page_reply()});

    nptest::TempDir etc;
    std::ofstream(etc.path() + "/nsswitch.conf") << "hosts: netprobepoison files dns\npasswd: netprobepoison files\n";
    const e2e::BindMount nss(etc.path() + "/nsswitch.conf", "/etc/nsswitch.conf");
    std::optional<e2e::DnsServer> dns;
    std::optional<e2e::BindMount> resolv;
    if (GetParam().name_server) {
        // Needs the Dns sandbox, whose /etc/hosts does not name the host.
        dns.emplace("127.0.0.53", e2e::DnsServer::Answer::late);
        std::ofstream(etc.path() + "/resolv.conf") << "nameserver 127.0.0.53\n";
        resolv.emplace(etc.path() + "/resolv.conf", "/etc/resolv.conf");
    }
    nptest::TempDir poison;
    const std::vector<std::string> env = openssl_env(poison.path(), "MinProtocol = TLSv1.3", true);

    // strace writes its log itself: the binary may write nothing.
    auto trace = [&](const std::vector<std::string>& argv) {
        const std::string log = etc.path() + "/trace." + std::to_string(std::hash<std::string>{}(argv[0]));
        std::vector<std::string> traced{NETPROBE_E2E_STRACE, "-f", "-qq", "-e", "trace=%file", "-o", log};
        traced.insert(traced.end(), argv.begin(), argv.end());
        e2e::ChildRun run = run_checked(traced, env);
        return std::make_pair(run, traced_paths(log));
    };

    // The control: a static program that looks names up through glibc is
    // seen to reach for the module.
    const auto [lookup, lookup_calls] = trace({NETPROBE_E2E_LOOKUP, kHost});
    EXPECT_EQ(lookup.exit_code, 0);
    bool reached = false;
    for (const auto& c : lookup_calls) reached |= c.path.find("libnss_netprobepoison.so") != std::string::npos;
    EXPECT_TRUE(reached) << "the control never reached for libnss_netprobepoison.so.2: the trace cannot see it";

    const auto [run, calls] = trace({NETPROBE_BINARY});
    EXPECT_EQ(run.exit_code, 0) << line_of(run);
    EXPECT_EQ(site.requests().size(), 1u);
    if (dns) {
        EXPECT_GT(dns->queries(), 0) << "the host was not looked up from the name server";
    }
    // What shows that the trace saw the run's files: the resolver's and the
    // trust store's.
    EXPECT_TRUE(opened(calls, "/etc/hosts"));
    EXPECT_TRUE(opened(calls, "/etc/ssl/certs/"));
    int execs = 0;
    for (const PathCall& c : calls) {
        if (c.call == "execve") ++execs;
        EXPECT_FALSE(is_shared_object(c.path)) << testing::PrintToString(c);
        EXPECT_EQ(c.path.find("openssl.cnf"), std::string::npos) << testing::PrintToString(c);
        EXPECT_NE(c.path.rfind(poison.path(), 0), 0u) << testing::PrintToString(c);
        // OpenSSL's compiled-in directories: its configuration, engines and
        // provider modules.
        for (const char* dir : {"/usr/lib/ssl/", "/engines-", "/ossl-modules"})
            EXPECT_EQ(c.path.find(dir), std::string::npos) << testing::PrintToString(c);
    }
    EXPECT_EQ(execs, 1) << "the binary ran another program";
}

// "Dns/..." runs in the sandbox whose /etc/hosts does not name the host (see
// main.cpp); the others in the one where it names 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(Hosts, Trace, testing::Values(TraceCase{"hosts_file", false}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Dns, Trace, testing::Values(TraceCase{"name_server", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The TLS policy. A server that accepts anything (security level 0) offers
// what the probe must refuse, while the environment names an OpenSSL
// configuration that would allow it; or offers what the probe must take,
// while the configuration would refuse it.

struct SslFree {
    void operator()(SSL* s) const noexcept { SSL_free(s); }
};
struct SslCtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};

// A TLS server on 127.0.0.1:443 with the protocol versions and certificate
// a case chooses, at OpenSSL security level 0 with every cipher: weaker than
// the test support's server may be. It answers each request with a page of
// 2000 bytes, one connection at a time, until it is destroyed; the
// destructor stops and joins its thread.
class PolicyServer {
public:
    // `min_version` and `max_version` as SSL_CTX_set_min_proto_version()
    // takes them; 0 is OpenSSL's own bound. Throws std::runtime_error when it
    // cannot be set up.
    PolicyServer(const nptest::CertFiles& cert, int min_version, int max_version)
        : ctx_(SSL_CTX_new(TLS_server_method())) {
        if (!ctx_) throw std::runtime_error("PolicyServer: SSL_CTX_new failed");
        SSL_CTX_set_security_level(ctx_.get(), 0);
        if (SSL_CTX_set_cipher_list(ctx_.get(), "ALL:@SECLEVEL=0") != 1 ||
            SSL_CTX_set_min_proto_version(ctx_.get(), min_version) != 1 ||
            SSL_CTX_set_max_proto_version(ctx_.get(), max_version) != 1 ||
            SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_.get(), cert.key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("PolicyServer: cannot set up TLS with " + cert.cert);
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        stop_fd_ = eventfd(0, EFD_CLOEXEC);
        const int one = 1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(443);
        if (listen_fd_ < 0 || stop_fd_ < 0 ||
            setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 16) != 0) {
            const std::string why = std::strerror(errno);
            close_fds();
            throw std::runtime_error("PolicyServer: cannot listen on 127.0.0.1:443: " + why);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~PolicyServer() {
        const std::uint64_t one = 1;
        (void)!write(stop_fd_, &one, sizeof one);
        thread_.join();
        close_fds();
    }
    PolicyServer(const PolicyServer&) = delete;
    PolicyServer& operator=(const PolicyServer&) = delete;

    // Requests answered so far: each after a completed handshake.
    int requests() const { return requests_.load(); }

private:
    void close_fds() noexcept {
        if (listen_fd_ >= 0) close(listen_fd_);
        if (stop_fd_ >= 0) close(stop_fd_);
    }

    void serve() {
        // A client that goes away mid-write must not end the test process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        for (;;) {
            pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents != 0) return;
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            answer(fd);
            close(fd);
            ERR_clear_error();
        }
    }

    // One connection: the handshake, a request head, the page. A client that
    // stalls holds it 10 s at most.
    void answer(int fd) {
        const timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_.get()));
        if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const int n = SSL_read(ssl.get(), buf, sizeof buf);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        ++requests_;
        const std::string reply = page_reply();
        SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl.get());
    }

    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Fetches the page with libcurl and no TLS policy of its own (any version,
// security level 0), trusting `ca_file`: that the server works at all.
// Returns libcurl's text for a failure, or "".
std::string permissive_fetch(const std::string& ca_file) {
    const std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return "curl_easy_init failed";
    char err[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h.get(), CURLOPT_URL, kUrl.c_str());
    curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(h.get(), CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0));
    curl_easy_setopt(h.get(), CURLOPT_SSL_CIPHER_LIST, "ALL:@SECLEVEL=0");
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 10L);
    const CURLcode rc = curl_easy_perform(h.get());
    if (rc == CURLE_OK) return "";
    return err[0] != '\0' ? err : curl_easy_strerror(rc);
}

// OpenSSL configuration lines that allow TLS 1.0 and level 0, or that ask
// for TLS 1.3 alone.
constexpr const char* kWeakConf = "MinProtocol = TLSv1\nCipherString = ALL:@SECLEVEL=0";
constexpr const char* kTls13Conf = "MinProtocol = TLSv1.3";

enum class Cert : std::uint8_t { ec256, rsa1024, sha1 };

struct PolicyCase {
    const char* name;
    Cert cert;
    int min_version;  // the server's, as SSL_CTX_set_min_proto_version() takes it
    int max_version;
    const char* conf;  // what the configuration that OPENSSL_CONF names asks
    bool passes;
    // A word of a refusal's cause that tells its kind: a protocol version
    // refused, or a certificate too weak (its key or its signature's
    // digest).
    std::string cause = {};
};
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class TlsPolicy : public StaticBinary, public testing::WithParamInterface<PolicyCase> {};

TEST_P(TlsPolicy, HoldsWhateverTheConfigurationSays) {
    const PolicyCase& c = GetParam();
    nptest::CertFiles cert;
    switch (c.cert) {
    case Cert::ec256: cert = ca().issue("www", {kHost}, {}); break;
    case Cert::rsa1024: cert = issue("rsa1024", {"rsa:1024"}, "sha256"); break;
    case Cert::sha1: cert = issue("sha1", {"ec", "-pkeyopt", "ec_paramgen_curve:P-256"}, "sha1"); break;
    }
    ASSERT_FALSE(HasFailure());
    PolicyServer srv(cert, c.min_version, c.max_version);
    ASSERT_EQ(permissive_fetch(ca().ca_file()), "") << "the server does not work with a client without policy";
    ASSERT_EQ(srv.requests(), 1);

    nptest::TempDir conf;
    std::string stage;
    const e2e::ChildRun run = run_checked({NETPROBE_BINARY}, openssl_env(conf.path(), c.conf, false), &stage);
    if (c.passes) {
        EXPECT_EQ(run.exit_code, 0) << line_of(run);
        EXPECT_EQ(srv.requests(), 2);
    } else {
        EXPECT_EQ(run.exit_code, 1);
        const std::string prefix = "Get \"" + kUrl + "\": ";
        EXPECT_EQ(line_of(run).rfind(prefix, 0), 0u) << line_of(run);
        EXPECT_TRUE(line_of(run).find(c.cause) != std::string::npos)
            << "no \"" << c.cause << "\" in the cause: " << line_of(run);
        EXPECT_EQ(srv.requests(), 1) << "no request may follow a refused handshake";
        // Each refusal is the handshake's.
        EXPECT_EQ(stage, "tls") << "the stage packaging/netprobe-stage tells of: " << line_of(run);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Static, TlsPolicy,
    testing::Values(
        PolicyCase{"tls12_while_configured_for_tls13_only", Cert::ec256, TLS1_2_VERSION, TLS1_2_VERSION, kTls13Conf,
                   true},
        PolicyCase{"tls13", Cert::ec256, TLS1_3_VERSION, TLS1_3_VERSION, kWeakConf, true},
        PolicyCase{"tls11_while_configured_to_allow_it", Cert::ec256, TLS1_VERSION, TLS1_1_VERSION, kWeakConf, false,
                   "protocol"},
        PolicyCase{"rsa1024_while_configured_to_allow_it", Cert::rsa1024, 0, 0, kWeakConf, false, "weak"},
        PolicyCase{"sha1_signed_while_configured_to_allow_it", Cert::sha1, 0, 0, kWeakConf, false, "weak"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
