// SPDX-License-Identifier: MIT
// Scripted loopback HTTP/HTTPS server for tests, one instance per test.
//
// The server listens on 127.0.0.1 (or ::1), on a kernel-chosen port unless
// told otherwise, and is accepting connections as soon as the constructor returns. Each reply is a
// raw byte string plus a scripted ending, so tests can produce malformed,
// slow, endless, truncated or reset responses on purpose. The destructor
// ends every connection, however it is scripted, and joins every thread.
//
// Server threads block SIGPIPE in their own signal mask, so a client that goes
// away mid-write cannot kill the test process, and the process-wide SIGPIPE
// disposition (which child processes inherit) is left untouched.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pki.h"

namespace nptest {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    // Sent verbatim once the request head has been read: status line, headers
    // and body are entirely the caller's, malformed if the test wants it so.
    std::string bytes{};
    // What follows `bytes`:
    //  close      - TLS close_notify (over TLS), then FIN; the server then
    //               discards anything the client still sends, for up to one
    //               second, so the close is not turned into a reset.
    //  keep_alive - keep the connection and read the next request on it.
    //  hang       - keep the connection open, send nothing more and read
    //               nothing more until the server is destroyed.
    //  reset      - abortive close (SO_LINGER 0): the client sees an RST. On
    //               loopback, `bytes` reach the client before the RST does.
    enum class Then { close, keep_alive, hang, reset } then = Then::close;
    // Read the request, send nothing at all, and hang until the server is
    // destroyed. `bytes` and `then` are ignored.
    bool silent = false;
    // If > 0, `bytes` is written one byte at a time with this pause after each
    // byte; the pause ends early when the server is destroyed.
    std::chrono::milliseconds drip{0};
    // With drip: the first drip_from bytes of `bytes` (a header section, say)
    // go out at once, and only the rest is dripped.
    std::size_t drip_from = 0;
    // If > 0, after `bytes` the server keeps writing chunks of this many 'x'
    // bytes until a write fails (the peer went away) or the server is
    // destroyed, and then closes the connection; `then` is ignored.
    std::size_t endless = 0;
};

struct Request {
    std::string method, target, version;
    Headers headers;   // in the order sent, names and values as sent (value trimmed)
    std::string head;  // raw request head, including the final CRLFCRLF
    // ALPN protocol names the client offered, in wire order, joined with ','.
    // Empty if the client offered none or the connection is plain TCP.
    std::string alpn;
};

struct ServerOptions {
    bool tls = false;
    CertFiles cert{};   // required when tls is true
    bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
    // Another address of this machine to listen on, of the family `ipv6`
    // says (2001:db8::1, say, where a test has put it on loopback).
    std::string address{};
    // Listen but never accept or speak: clients complete the TCP handshake
    // through the kernel backlog and then wait forever.
    bool never_accept = false;
    // Accept the TCP connection and then never speak TLS (nor read anything).
    bool tls_then_hang = false;
    // If > 0 (with tls): read the ClientHello, send only this many bytes of
    // the server's first handshake flight, then close the connection (FIN),
    // so the client sees its handshake cut off part-way.
    std::size_t tls_cut_after = 0;
    // The port to listen on; 0 lets the kernel choose. A fixed port is bound
    // with SO_REUSEADDR, so a server may follow another on the same port while
    // the old one's connections linger in TIME_WAIT.
    int port = 0;
    // listen(2) backlog; negative means SOMAXCONN. With never_accept, a small
    // backlog lets a test fill the accept queue, after which the kernel drops
    // new SYNs unanswered.
    int backlog = -1;
};

class TestServer {
public:
    // Throws std::runtime_error / std::system_error if the socket cannot be set
    // up or the certificate or key cannot be loaded.
    explicit TestServer(ServerOptions opts = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Exact match on the request-target as sent (e.g. "/", "/a?b"). A second
    // call for the same target replaces the reply. Unmatched targets get the
    // fallback reply if one was set, otherwise a 404 with Connection: close.
    // Safe to call at any time, also while connections are being served.
    void route(const std::string& target, Reply r);
    void fallback(Reply r);

    int port() const { return port_; }
    // "http://host:port" or "https://host:port". An empty host means the
    // listening address (127.0.0.1 or [::1]); an IPv6 literal is bracketed.
    std::string origin(const std::string& host = "") const;

    // Every request head received so far, in order of arrival.
    std::vector<Request> requests() const;
    // TCP connections accepted so far.
    int connections() const;

    // Block until at least n requests / connections have been seen or the
    // timeout passes; return whether the count was reached. For tests that must
    // know the server got somewhere before they act (e.g. the client under test
    // is another process).
    bool wait_requests(std::size_t n, std::chrono::milliseconds timeout) const;
    bool wait_connections(int n, std::chrono::milliseconds timeout) const;

private:
    struct ConnThread {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    class Conn;

    void accept_loop();
    void serve(int fd, std::atomic<bool>& done);
    void serve_connection(Conn& c);
    Reply reply_for(const std::string& target) const;
    void record(Request r);

    ServerOptions opts_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;  // eventfd; readable once the server is stopping
    int port_ = 0;
    struct SslCtxFree {
        void operator()(SSL_CTX* c) const noexcept;
    };
    std::unique_ptr<SSL_CTX, SslCtxFree> ssl_ctx_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::map<std::string, Reply> routes_;
    std::optional<Reply> fallback_;
    std::vector<Request> requests_;
    int connections_ = 0;

    std::thread accept_thread_;
    // Touched only by the accept thread, and by the destructor after it joined.
    std::list<ConnThread> conn_threads_;
};

// "HTTP/1.1 <status> <reason>\r\n", the headers, a Content-Length for `body`
// unless add_length is false or the headers already carry Content-Length or
// Transfer-Encoding (compared case-insensitively), a blank line, then body.
std::string http_response(int status, const Headers& headers, const std::string& body, bool add_length = true);
// gzip container (RFC 1952), as sent with Content-Encoding: gzip.
std::string gzip(const std::string& data);
// zlib container (RFC 1950), as sent with Content-Encoding: deflate.
std::string deflate_zlib(const std::string& data);
// Exactly n bytes of deterministic HTML-like filler text.
std::string page(std::size_t n);

}  // namespace nptest
