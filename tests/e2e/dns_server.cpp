// SPDX-License-Identifier: MIT
#include "dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kRcodeServfail = 2;
constexpr std::uint16_t kRcodeNxdomain = 3;

// Big-endian read. The casts stop a byte such as 0x81 from being sign-extended where char is
// signed. There is no bounds check, so callers must know that at + 1 is inside `m`.
std::uint16_t get16(std::string_view m, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(m[at]) << 8 | static_cast<unsigned char>(m[at + 1]));
}

void put16(std::string& m, std::uint16_t v) {
    m += static_cast<char>(v >> 8);
    m += static_cast<char>(v & 0xff);
}

// The reply to `query`, or "" when it is not a query of one question.
std::string reply_to(std::string_view query, DnsServer::Answer answer) {
    // The size test comes first because the reads after it need the 12-byte header. Messages with
    // the QR bit set are responses and get no reply.
    if (query.size() < 12 || (get16(query, 2) & 0x8000) != 0 || get16(query, 4) != 1) return "";
    // The question: labels up to the root, then type and class.
    std::size_t end = 12;
    while (end < query.size() && query[end] != 0) end += 1 + static_cast<unsigned char>(query[end]);
    // Skips the root byte, type and class. For "a.bc" the loop goes 12, 14, 17 and this gives 22,
    // with the type at 18. A label length that overruns the message is caught by the next check.
    end += 1 + 4;
    if (end > query.size()) return "";
    const std::uint16_t type = get16(query, end - 4);

    std::uint16_t rcode = 0;
    if (answer == DnsServer::Answer::nxdomain) rcode = kRcodeNxdomain;
    if (answer == DnsServer::Answer::servfail) rcode = kRcodeServfail;
    // Any other type, such as AAAA, gets a successful reply with no answers.
    const bool with_address = rcode == 0 && type == kTypeA;

    std::string r;
    put16(r, get16(query, 0));  // the query's id
    // A response (QR), the query's opcode and RD bit, recursion available.
    put16(r, static_cast<std::uint16_t>(0x8000 | (get16(query, 2) & 0x7900) | 0x0080 | rcode));
    put16(r, 1);                            // one question
    put16(r, with_address ? 1 : 0);         // answers
    put16(r, 0);                            // authority
    put16(r, 0);                            // additional: no EDNS
    r.append(query.substr(12, end - 12));   // the question, as asked
    if (with_address) {
        put16(r, 0xc00c);  // the name: a pointer to the question's
        put16(r, kTypeA);
        put16(r, 1);  // class IN
        put16(r, 0);  // TTL, 60 s
        put16(r, 60);
        put16(r, 4);
        r.append("\x7f\x00\x00\x01", 4);
    }
    return r;
}

struct Pending {
    Clock::time_point due;
    std::string bytes;
    sockaddr_storage peer;
    socklen_t peer_len;
};

}  // namespace

// Throws if the address is bad or the port can't be bound. The destructor doesn't run then, so
// descriptors are closed here.
DnsServer::DnsServer(const std::string& addr, Answer answer, std::chrono::milliseconds delay)
    : answer_(answer), delay_(delay) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    if (inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1) throw std::runtime_error("not an IPv4 address: " + addr);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (fd_ < 0 || stop_fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Taken before close(), which may overwrite errno.
        const std::string why = std::strerror(errno);
        if (fd_ >= 0) close(fd_);
        if (stop_fd_ >= 0) close(stop_fd_);
        throw std::runtime_error("cannot serve DNS on " + addr + ":53: " + why);
    }
    // Started last, since serve() uses both descriptors at once.
    thread_ = std::thread([this] { serve(); });
}

DnsServer::~DnsServer() {
    const std::uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    // Joined before the descriptors close, as the thread may still be using them. Replies not yet
    // due are dropped.
    thread_.join();
    close(fd_);
    close(stop_fd_);
}

// `pending` is local to this one thread and needs no lock. Each pass sends what is due, then
// sleeps until the next due time, a query or the stop event.
void DnsServer::serve() {
    std::vector<Pending> pending;
    for (;;) {
        int wait_ms = -1;
        const auto now = Clock::now();
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->due <= now) {
                (void)sendto(fd_, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<sockaddr*>(&it->peer),
                             it->peer_len);
                it = pending.erase(it);
                continue;
            }
            // Rounded up: 0.4 ms left becomes 1, where 0 would make poll() spin until the reply is
            // due.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(it->due - now).count();
            if (wait_ms < 0 || left < wait_ms) wait_ms = static_cast<int>(left);
            ++it;
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;

        char buf[512];
        Pending p{};
        p.peer_len = sizeof p.peer;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&p.peer), &p.peer_len);
        if (n <= 0) continue;
        // Counted before parsing, so unanswered and malformed datagrams count too.
        ++queries_;
        if (answer_ == Answer::none) continue;
        p.bytes = reply_to(std::string_view(buf, static_cast<std::size_t>(n)), answer_);
        if (p.bytes.empty()) continue;
        // Without a delay the reply is due already and goes out at the top of the next pass,
        // before poll().
        p.due = Clock::now() + (answer_ == Answer::late ? delay_ : std::chrono::milliseconds{0});
        pending.push_back(std::move(p));
    }
}

}  // namespace e2e
