// SPDX-License-Identifier: MIT
// A scripted name server for the end-to-end tests: UDP on one loopback
// address, port 53, answering every query the same scripted way.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace e2e {

class DnsServer {
public:
    enum class Answer {
        none,      // reads every query and never answers
        nxdomain,  // "no such name"
        servfail,  // "server failure"
        late,      // the address 127.0.0.1 (no AAAA record), but only after `delay`
    };

    // Listens on `addr`:53 and serves from a thread of its own until
    // destroyed. Throws std::runtime_error when it cannot listen.
    DnsServer(const std::string& addr, Answer answer, std::chrono::milliseconds delay = {});
    ~DnsServer();
    DnsServer(const DnsServer&) = delete;
    DnsServer& operator=(const DnsServer&) = delete;

    // Queries received so far.
    int queries() const { return queries_.load(); }

private:
    void serve();

    Answer answer_;
    std::chrono::milliseconds delay_;
    int fd_ = -1;
    int stop_fd_ = -1;  // an eventfd: written once to stop the thread
    std::atomic<int> queries_{0};
    std::thread thread_;
};

}  // namespace e2e
