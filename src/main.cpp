// SPDX-License-Identifier: MIT
// netprobe: can this machine reach the public internet over HTTPS?
//
// Fetches one fixed page and exits 0, silently, when its body arrived whole
// and is at least minPageSize bytes long; otherwise prints one line that says
// why and exits 1. It reads no arguments, no environment of its own and no
// files: everything is fixed when it is built.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "config.h"
#include "confine.h"
#include "probe.h"

namespace {

constexpr const char* probeURL = NETPROBE_URL;
constexpr std::uint64_t minPageSize = 500;
// Connection set-up (name resolution, TCP, TLS) of each request.
constexpr std::chrono::seconds connectTimeout{NETPROBE_CONNECT_TIMEOUT};
// The whole run, redirects and body included: a health check never hangs.
constexpr std::chrono::seconds runTimeout{NETPROBE_TIMEOUT};

}  // namespace

int main() {
    // A write to a closed socket or stdout must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Before the first byte goes out: from here on the process may read files
    // but not write, create or run any, nor start another process (see
    // confine.h).
    netprobe::confine();

    netprobe::ProbeSettings settings;
    settings.url = probeURL;
    settings.min_size = minPageSize;
    settings.connect_timeout = connectTimeout;
    settings.run_timeout = runTimeout;
    const netprobe::Outcome out = netprobe::run_probe(settings);

    if (!out.line.empty()) {
        std::fputs(out.line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    // The answer is out: end here, without exit-time clean-up. A resolver
    // thread may still be stuck in name resolution (see probe.h), and the
    // libraries' clean-up of what the kernel frees anyway only costs time.
    std::_Exit(out.status);
}
