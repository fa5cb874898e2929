// SPDX-License-Identifier: MIT
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace nptest {

namespace {

// Runs a scriptable HTTP/1.1 server, plain or TLS, on a local socket for tests. The constructor
// binds and starts an accept thread, which starts one thread per connection; each reads request
// heads, looks up a Reply by target, records the request and then plays the reply, including its
// stalls, resets and endless bodies. Routes, recorded requests and counters are shared under mu_,
// and cv_ wakes tests waiting on them. Sockets are non-blocking and each wait also polls the stop
// eventfd, which is how the destructor ends all threads before it closes the descriptors.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr int kLingerMs = 1000;

// Reads errno, so it has to be called straight after the failing system call, before anything else
// can change it.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), "nptest server: " + what);
}

[[noreturn]] void throw_ssl(const std::string& what) {
    std::string msg = "nptest server: " + what;
    char buf[256];
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        msg += "\n  ";
        msg += buf;
    }
    throw std::runtime_error(msg);
}

// SIGPIPE raised by a write is directed at the writing thread; with it blocked
// there the write just fails with EPIPE. OpenSSL writes with plain write(2),
// so MSG_NOSIGNAL alone would not cover TLS connections.
void block_sigpipe_in_this_thread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter because tolower is undefined for negative values, which plain
               // char can hold for bytes above 0x7f.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Lenient on purpose: whatever the client sent is recorded, well-formed or
// not, so tests can assert on it.
Request parse_head(std::string head) {
    Request r;
    std::string_view rest(head);
    bool first = true;
    // rest and line are views into head, so head may be moved into the result only after this
    // loop. The pieces kept are copies.
    while (!rest.empty()) {
        std::size_t eol = rest.find("\r\n");
        std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
        if (first) {
            first = false;
            // The target is whatever lies between the first and the last space: "GET /a b
            // HTTP/1.1" gives "/a b". With a single space, as in "GET /a", the rest is the target
            // and the version stays empty; with none, the whole line is the method.
            std::size_t sp1 = line.find(' ');
            std::size_t sp2 = line.rfind(' ');
            r.method = std::string(line.substr(0, sp1));
            if (sp1 != std::string_view::npos) {
                if (sp2 == sp1) {
                    r.target = std::string(line.substr(sp1 + 1));
                } else {
                    r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
                    r.version = std::string(line.substr(sp2 + 1));
                }
            }
            continue;
        }
        if (line.empty()) continue;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // Only the value is trimmed. "Host : a" is recorded with the name "Host ", trailing space
        // included.
        r.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    r.head = std::move(head);
    return r;
}

// Records the client's ALPN offer and declines to pick a protocol, so the
// connection always falls back to HTTP/1.1 without ALPN.
int alpn_select(SSL* ssl, const unsigned char** /*out*/, unsigned char* /*outlen*/, const unsigned char* in,
                unsigned int inlen, void* /*arg*/) {
    // Points at the connection's alpn_ string once handshake() has set it; null for the throw-away
    // session in cut_handshake(), where nothing is recorded.
    auto* offered = static_cast<std::string*>(SSL_get_app_data(ssl));
    if (offered != nullptr) {
        offered->clear();
        unsigned int i = 0;
        while (i < inlen) {
            // The offer is a run of names, each preceded by a length byte: 2 "h2" 8 "http/1.1"
            // becomes "h2,http/1.1".
            unsigned int len = in[i++];
            // A length that runs past the end stops the parse, so the copy below stays inside the
            // input.
            if (len > inlen - i) break;
            if (!offered->empty()) offered->push_back(',');
            offered->append(reinterpret_cast<const char*>(in + i), len);
            i += len;
        }
    }
    return SSL_TLSEXT_ERR_NOACK;
}

// window_bits picks the wrapper as well as the window size: 15 gives a zlib stream, and adding 16
// gives gzip.
std::string zcompress(const std::string& data, int window_bits) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("nptest: deflateInit2 failed");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char chunk[16384];
    int rc;
    // Z_FINISH is repeated until zlib reports the end of the stream; each round yields at most
    // 16384 bytes, and the part of chunk left unused is subtracted.
    do {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = deflate(&zs, Z_FINISH);
        if (rc == Z_STREAM_ERROR) {
            // z_stream has no destructor, so its state is released by hand before the throw.
            deflateEnd(&zs);
            throw std::runtime_error("nptest: deflate failed");
        }
        out.append(chunk, sizeof chunk - zs.avail_out);
    } while (rc != Z_STREAM_END);
    deflateEnd(&zs);
    return out;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 410:
            return "Gone";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 511:
            return "Network Authentication Required";
        default:
            return "Status";
    }
}

}  // namespace

// One accepted socket, optionally wrapped in TLS. Every wait also watches the
// server's stop eventfd, so no call here outlives the server's destructor by
// more than a poll wake-up.
class TestServer::Conn {
public:
    // stopped also stands for a failed poll, so callers have one way of giving up.
    enum class Ev { ready, stopped, timeout };

    // Takes ownership of fd and closes it; stop_fd is borrowed from the server, which outlives the
    // connection thread.
    Conn(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
    ~Conn() {
        // SSL_set_fd leaves the descriptor with the caller, so the SSL object and the socket are
        // released separately. fd_ is -1 when one of the close functions has already run.
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Any failure (typically the client rejecting our certificate) just means
    // the connection is dropped.
    bool handshake(SSL_CTX* ctx) {
        ssl_ = SSL_new(ctx);
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
        // The session keeps a pointer to this member, so a Conn must stay at one address; the
        // deleted copy operations see to that.
        SSL_set_app_data(ssl_, &alpn_);
        SSL_set_accept_state(ssl_);
        for (;;) {
            // SSL_get_error also looks at the thread's error queue, so a stale entry would be
            // taken for a failure of this call.
            ERR_clear_error();
            int rc = SSL_do_handshake(ssl_);
            if (rc == 1) return true;
            if (!wait_ssl(SSL_get_error(ssl_, rc))) {
                ERR_clear_error();
                return false;
            }
        }
    }

    const std::string& alpn() const { return alpn_; }

    // Runs the server side of a handshake on memory buffers until it has its
    // first flight (ServerHello onwards) for the ClientHello read from the
    // socket, sends only the first `keep` bytes of that flight and closes.
    void cut_handshake(SSL_CTX* ctx, std::size_t keep) {
        // This session is separate from ssl_, which stays null. read_some, write_all and
        // close_gracefully therefore work on the bare socket, and the bytes pass through
        // unencrypted by this class.
        std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx), SSL_free);
        if (!ssl) return;
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (in == nullptr || out == nullptr) {
            BIO_free(in);
            BIO_free(out);
            return;
        }
        SSL_set_bio(ssl.get(), in, out);  // ssl owns both from here on
        SSL_set_accept_state(ssl.get());
        std::string flight;
        // A ClientHello may arrive in several reads. Each piece is fed in and the handshake tried
        // again until it produces output.
        while (flight.empty()) {
            char tmp[4096];
            long n = read_some(tmp, sizeof tmp);
            if (n <= 0) return;
            BIO_write(in, tmp, static_cast<int>(n));
            ERR_clear_error();
            SSL_do_handshake(ssl.get());
            ERR_clear_error();
            char* data = nullptr;
            long pending = BIO_get_mem_data(out, &data);
            if (pending > 0) flight.assign(data, static_cast<std::size_t>(pending));
        }
        // substr clamps, so a keep larger than the flight sends the whole flight and then closes.
        if (write_all(std::string_view(flight).substr(0, keep))) close_gracefully();
    }

    Ev wait(short events, int timeout_ms) {
        pollfd p[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
        for (;;) {
            int rc = ::poll(p, 2, timeout_ms);
            if (rc < 0 && errno == EINTR) continue;
            // Stop takes precedence when both descriptors are ready.
            if (rc < 0 || p[1].revents != 0) return Ev::stopped;
            if (rc == 0) return Ev::timeout;
            // Also returned when poll reports an error or hang-up on fd_; the read or write that
            // follows then finds the cause.
            return Ev::ready;
        }
    }

    // True once the server is stopping; false if timeout_ms passed first
    // (-1 waits for the stop only).
    bool wait_stopped(int timeout_ms) {
        pollfd p{stop_fd_, POLLIN, 0};
        for (;;) {
            int rc = ::poll(&p, 1, timeout_ms);
            if (rc < 0 && errno == EINTR) continue;
            // Anything but a timeout counts as stopping, a failed poll included.
            return rc != 0;
        }
    }

    // Reads the next request head (through CRLFCRLF), keeping any bytes after
    // it for the next call. Empty on EOF, error, stop or an oversized head.
    std::optional<std::string> read_head() {
        for (;;) {
            // The buffer is searched before reading, so a second request that arrived with the
            // first is served without waiting for more data. Bytes of a request body stay in the
            // buffer too and are parsed as the start of the next head.
            std::size_t end = buf_.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string head = buf_.substr(0, end + 4);
                buf_.erase(0, end + 4);
                return head;
            }
            // Tested only when no terminator was found, and before the next read, so the buffer
            // can pass 64 KiB by one read of up to 4096 bytes.
            if (buf_.size() > kMaxHead) return std::nullopt;
            char tmp[4096];
            long n = read_some(tmp, sizeof tmp);
            if (n <= 0) return std::nullopt;
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
    }

    // Returns true at once for empty data, without touching the socket. On failure part of the
    // data may already have been sent.
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            long n = write_some(data.data(), data.size());
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // close_notify (TLS) and FIN, then a bounded lingering read so request
    // bytes still in flight do not make the kernel answer with an RST that
    // could destroy the response before the client has read it.
    void close_gracefully() {
        if (ssl_ != nullptr) {
            ERR_clear_error();
            // Called once: it sends our close_notify and does not wait for the client's.
            SSL_shutdown(ssl_);
            ERR_clear_error();
        }
        ::shutdown(fd_, SHUT_WR);
        // The deadline is fixed before the loop, so a client that keeps sending cannot stretch the
        // close beyond about a second.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || wait(POLLIN, static_cast<int>(left.count())) != Ev::ready) break;
            char tmp[4096];
            // Reads the raw socket even under TLS, since the bytes are thrown away. Not blocking
            // here leaves all waiting to wait(), which can see a stop.
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        }
        ::close(fd_);
        fd_ = -1;
    }

    void close_with_reset() {
        // Lingering with a zero timeout makes close() drop unsent data and send an RST in place of
        // a FIN.
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
    }

private:
    // Waits for what the last SSL call asked for; false if the connection is
    // over (fatal TLS error, peer gone, or server stopping).
    bool wait_ssl(int err) {
        // The direction comes from OpenSSL and not from the caller, because a TLS read may need to
        // write and the reverse.
        if (err == SSL_ERROR_WANT_READ) return wait(POLLIN, -1) == Ev::ready;
        if (err == SSL_ERROR_WANT_WRITE) return wait(POLLOUT, -1) == Ev::ready;
        return false;
    }

    // >0 bytes read, 0 on EOF, -1 on error or stop.
    long read_some(char* out, std::size_t cap) {
        for (;;) {
            if (ssl_ != nullptr) {
                std::size_t got = 0;
                ERR_clear_error();
                if (SSL_read_ex(ssl_, out, cap, &got) == 1) return static_cast<long>(got);
                int err = SSL_get_error(ssl_, 0);
                // The client sent close_notify, an orderly end. A connection cut without one is
                // reported as -1.
                if (err == SSL_ERROR_ZERO_RETURN) return 0;
                if (!wait_ssl(err)) return -1;
            } else {
                ssize_t n = ::recv(fd_, out, cap, 0);
                if (n >= 0) return n;
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
                // Both branches try the call first and poll only when it would block, then go
                // round again.
                if (wait(POLLIN, -1) != Ev::ready) return -1;
            }
        }
    }

    // >0 bytes written, -1 on error or stop.
    long write_some(const char* data, std::size_t len) {
        for (;;) {
            if (ssl_ != nullptr) {
                std::size_t put = 0;
                ERR_clear_error();
                // With partial writes enabled, put may be less than len; write_all sends the
                // remainder. After a wait the loop repeats the call with the same data and length,
                // as OpenSSL requires.
                if (SSL_write_ex(ssl_, data, len, &put) == 1) return static_cast<long>(put);
                if (!wait_ssl(SSL_get_error(ssl_, 0))) return -1;
            } else {
                ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
                if (n > 0) return n;
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
                if (wait(POLLOUT, -1) != Ev::ready) return -1;
            }
        }
    }

    int fd_;
    int stop_fd_;
    // Null means plain HTTP; the read and write functions choose their path by it.
    SSL* ssl_ = nullptr;
    std::string alpn_;
    // Bytes received but not yet returned by read_head().
    std::string buf_;
};

void TestServer::SslCtxFree::operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }

TestServer::TestServer(ServerOptions opts) : opts_(std::move(opts)) {
    // A destructor does not run when its constructor throws, so the handler below closes the raw
    // descriptors itself.
    try {
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop_fd_ < 0) throw_errno("eventfd");

        if (opts_.tls) {
            if (opts_.cert.cert.empty() || opts_.cert.key.empty())
                throw std::invalid_argument("nptest server: tls requires cert and key files");
            ssl_ctx_.reset(SSL_CTX_new(TLS_server_method()));
            if (!ssl_ctx_) throw_ssl("SSL_CTX_new");
            SSL_CTX* ctx = ssl_ctx_.get();
            if (SSL_CTX_use_certificate_chain_file(ctx, opts_.cert.cert.c_str()) != 1)
                throw_ssl("loading certificate chain " + opts_.cert.cert);
            if (SSL_CTX_use_PrivateKey_file(ctx, opts_.cert.key.c_str(), SSL_FILETYPE_PEM) != 1)
                throw_ssl("loading private key " + opts_.cert.key);
            if (SSL_CTX_check_private_key(ctx) != 1) throw_ssl("key does not match certificate " + opts_.cert.cert);
            SSL_CTX_set_alpn_select_cb(ctx, alpn_select, nullptr);
            // Every connection does a full handshake with certificate checks: no
            // tickets and no session cache, so a client cannot resume past a
            // certificate a test has since changed its mind about.
            SSL_CTX_set_num_tickets(ctx, 0);
            SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
            // Partial writes let a large reply go out piece by piece with a stop check between;
            // the moving buffer mode permits a retry from a different address.
            SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        }

        const int family = opts_.ipv6 ? AF_INET6 : AF_INET;
        listen_fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_fd_ < 0) throw_errno("socket");
        // A fixed port may still have old connections in TIME_WAIT, which would make bind fail
        // without this option. A port chosen by the kernel has no such clash.
        if (opts_.port != 0) {
            int one = 1;
            ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        const std::string port_text = std::to_string(opts_.port);
        if (opts_.ipv6) {
            int one = 1;
            ::setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            if (!opts_.address.empty() && ::inet_pton(AF_INET6, opts_.address.c_str(), &a.sin6_addr) != 1)
                throw std::runtime_error("not an IPv6 address: " + opts_.address);
            a.sin6_port = htons(static_cast<std::uint16_t>(opts_.port));
            if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                throw_errno("bind [" + (opts_.address.empty() ? "::1" : opts_.address) + "]:" + port_text);
            socklen_t len = sizeof a;
            // With port 0 the kernel picks a free port during bind, so the real number is read
            // back here for origin().
            if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) throw_errno("getsockname");
            port_ = ntohs(a.sin6_port);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (!opts_.address.empty() && ::inet_pton(AF_INET, opts_.address.c_str(), &a.sin_addr) != 1)
                throw std::runtime_error("not an IPv4 address: " + opts_.address);
            a.sin_port = htons(static_cast<std::uint16_t>(opts_.port));
            if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                throw_errno("bind " + (opts_.address.empty() ? "127.0.0.1" : opts_.address) + ":" + port_text);
            socklen_t len = sizeof a;
            if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) throw_errno("getsockname");
            port_ = ntohs(a.sin_port);
        }
        // A negative backlog stands for the system's maximum.
        if (::listen(listen_fd_, opts_.backlog < 0 ? SOMAXCONN : opts_.backlog) != 0) throw_errno("listen");

        // Started last, because the thread uses the descriptors and TLS context set up above.
        // Without it, the kernel still completes connections up to the backlog, but nothing is
        // read or answered.
        if (!opts_.never_accept) accept_thread_ = std::thread(&TestServer::accept_loop, this);
    } catch (...) {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        if (stop_fd_ >= 0) ::close(stop_fd_);
        throw;
    }
}

TestServer::~TestServer() {
    // The eventfd is never read, so once signalled it stays readable for every
    // present and future poll() in every server thread.
    std::uint64_t one = 1;
    while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // The accept thread is joined first, since it is the one that adds to and prunes
    // conn_threads_; only then can the list be walked without a lock. The descriptors are closed
    // last because the threads poll them until they exit.
    if (accept_thread_.joinable()) accept_thread_.join();
    for (auto& ct : conn_threads_)
        if (ct.thread.joinable()) ct.thread.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
}

// Replaces an earlier reply for the same target. It can be called while the server runs and
// applies from the next lookup.
void TestServer::route(const std::string& target, Reply r) {
    std::lock_guard lk(mu_);
    routes_[target] = std::move(r);
}

void TestServer::fallback(Reply r) {
    std::lock_guard lk(mu_);
    fallback_ = std::move(r);
}

std::string TestServer::origin(const std::string& host) const {
    std::string h = host;
    if (h.empty() && !opts_.address.empty())
        h = opts_.ipv6 ? "[" + opts_.address + "]" : opts_.address;
    else if (h.empty())
        h = opts_.ipv6 ? "[::1]" : "127.0.0.1";
    else if (h.find(':') != std::string::npos && h.front() != '[')
        h = "[" + h + "]";
    return std::string(opts_.tls ? "https://" : "http://") + h + ":" + std::to_string(port_);
}

// Returns a copy, so the caller can inspect it while connection threads go on recording.
std::vector<Request> TestServer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

int TestServer::connections() const {
    std::lock_guard lk(mu_);
    return connections_;
}

bool TestServer::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    // The predicate is checked before waiting and after each wake-up, so requests that arrived
    // earlier count. The result is false if the timeout passes first.
    return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

bool TestServer::wait_connections(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return connections_ >= n; });
}

void TestServer::record(Request r) {
    {
        std::lock_guard lk(mu_);
        requests_.push_back(std::move(r));
    }
    // Notifies after the lock is released, so a woken waiter does not block on it straight away.
    cv_.notify_all();
}

// The match is exact, so "/a" and "/a?x" are different targets. A copy is returned, which lets the
// reply be written slowly without holding mu_ or being changed by a later route().
Reply TestServer::reply_for(const std::string& target) const {
    std::lock_guard lk(mu_);
    if (auto it = routes_.find(target); it != routes_.end()) return it->second;
    if (fallback_) return *fallback_;
    Reply r;
    r.bytes = http_response(404, {{"Content-Type", "text/plain"}, {"Connection", "close"}}, "not found\n");
    return r;
}

void TestServer::accept_loop() {
    block_sigpipe_in_this_thread();  // inherited by the connection threads
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        int rc = ::poll(p, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || p[1].revents != 0) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // The listener is non-blocking, so a client that gave up between poll and accept causes an
        // error here and not a stall.
        if (fd < 0) continue;
        {
            // Counted before any handshake, so connections whose TLS setup fails are included.
            std::lock_guard lk(mu_);
            ++connections_;
        }
        cv_.notify_all();

        // Keeps the thread count bounded in tests that open many connections.
        conn_threads_.remove_if([](ConnThread& ct) {
            // done is the last thing a connection thread sets, so this join returns almost at
            // once.
            if (!ct.done.load()) return false;
            ct.thread.join();
            return true;
        });
        // The thread keeps a reference to this element's done flag, so the element must not move
        // or be erased until the thread is joined.
        ConnThread& ct = conn_threads_.emplace_back();
        try {
            ct.thread = std::thread(&TestServer::serve, this, fd, std::ref(ct.done));
        } catch (...) {
            ::close(fd);
            // No thread started, so no Conn took over the socket: it is closed here, and the
            // unused entry is dropped.
            conn_threads_.pop_back();
        }
    }
}

void TestServer::serve(int fd, std::atomic<bool>& done) {
    block_sigpipe_in_this_thread();
    try {
        // c lives inside the try block, so the socket is closed before done is set, also when an
        // exception ends the connection.
        Conn c(fd, stop_fd_);
        serve_connection(c);
    } catch (...) {
        // A test-support thread must never take the test process down; the
        // connection is simply dropped.
    }
    done.store(true);
}

void TestServer::serve_connection(Conn& c) {
    // Checked before the handshake, so the client's ClientHello is left unanswered until the
    // server stops.
    if (opts_.tls_then_hang) {
        c.wait_stopped(-1);
        return;
    }
    if (ssl_ctx_ && opts_.tls_cut_after > 0) {
        c.cut_handshake(ssl_ctx_.get(), opts_.tls_cut_after);
        return;
    }
    if (ssl_ctx_ && !c.handshake(ssl_ctx_.get())) return;

    for (;;) {
        std::optional<std::string> head = c.read_head();
        if (!head) return;
        Request req = parse_head(std::move(*head));
        req.alpn = c.alpn();
        // The reply is chosen before the request is recorded, so a test that wakes on the record
        // and changes a route affects only later requests. Recording precedes the write, so a
        // client holding a response can count on finding its request in requests().
        Reply r = reply_for(req.target);
        record(std::move(req));

        if (r.silent) {
            c.wait_stopped(-1);
            return;
        }
        if (r.drip.count() > 0) {
            const std::string_view all(r.bytes);
            // Clamped because substr throws when the start lies past the end. With 10 bytes and
            // drip_from 4, 4 go out together and 6 follow singly, with a pause after each one.
            const std::size_t at_once = std::min(r.drip_from, all.size());
            if (!c.write_all(all.substr(0, at_once))) return;
            for (char ch : all.substr(at_once)) {
                if (!c.write_all(std::string_view(&ch, 1))) return;
                // The pause waits on the stop descriptor, so a slow drip does not delay shutdown.
                if (c.wait_stopped(static_cast<int>(r.drip.count()))) return;
            }
        } else if (!c.write_all(r.bytes)) {
            return;
        }
        if (r.endless > 0) {
            const std::string chunk(r.endless, 'x');
            // Ends when the client goes away or the server stops; r.then is not consulted after an
            // endless body.
            while (c.write_all(chunk)) {
            }
            return;
        }
        switch (r.then) {
            case Reply::Then::keep_alive:
                // Continues the outer loop, where read_head() may already hold the next request.
                continue;
            case Reply::Then::hang:
                c.wait_stopped(-1);
                return;
            case Reply::Then::reset:
                c.close_with_reset();
                return;
            case Reply::Then::close:
                c.close_gracefully();
                return;
        }
    }
}

std::string http_response(int status, const Headers& headers, const std::string& body, bool add_length) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    // A caller who sets either framing header keeps full control, including over a deliberately
    // wrong length. Otherwise a body of "hi" gets Content-Length: 2, unless add_length is false.
    bool framed = false;
    for (const auto& [name, value] : headers) {
        if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) framed = true;
        out += name + ": " + value + "\r\n";
    }
    if (add_length && !framed) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

std::string gzip(const std::string& data) { return zcompress(data, 16 + 15); }

std::string deflate_zlib(const std::string& data) { return zcompress(data, 15); }

// Returns exactly n bytes. For n = 100 the 62-byte head is followed by 23 bytes of a line up to
// offset 85, then the 15-byte tail. For n = 70 no line fits and the tail is cut to 8 bytes; for n
// = 10 only the start of the head remains.
std::string page(std::size_t n) {
    static constexpr std::string_view kHead = "<!doctype html><html><head><title>nptest</title></head><body>\n";
    static constexpr std::string_view kLine = "<p>The quick brown fox jumps over the lazy dog; 0123456789.</p>\n";
    static constexpr std::string_view kTail = "</body></html>\n";
    std::string out;
    out.reserve(n);
    out.append(kHead.substr(0, std::min(n, kHead.size())));
    const std::size_t body_end = n > kTail.size() ? n - kTail.size() : 0;
    while (out.size() < body_end) out.append(kLine.substr(0, std::min(kLine.size(), body_end - out.size())));
    out.append(kTail.substr(0, n - out.size()));
    return out;
}

}  // namespace nptest
