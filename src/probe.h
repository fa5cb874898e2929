// SPDX-License-Identifier: MIT
// One probe run: fetch a page over HTTP(S) and judge it by its size.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace netprobe {

struct ProbeSettings {
    std::string url;               // what to fetch first
    std::uint64_t min_size = 500;  // fewest decoded body bytes that pass
    // Per request: name resolution, TCP and the TLS handshake together.
    std::chrono::milliseconds connect_timeout{10000};
    // The whole run: every request of the redirect chain and the final body.
    std::chrono::milliseconds run_timeout{20000};
    // Trusted roots, for tests: a PEM bundle, or a directory prepared with
    // `openssl rehash`. With both empty the system's trust store is used (see
    // trust_store.h), and without one the run fails before it connects.
    std::string ca_file;
    std::string ca_dir;
    // Where the system's trust store is looked for, for tests: a directory
    // that stands in for "/". Empty for "/" itself.
    std::string trust_root;
};

// Which step of the run decided its outcome.
enum class Kind : std::uint8_t {
    pass,         // the page arrived whole and is large enough
    fetch_error,  // no final response: the line is "Get <url>: <cause>"
    read_error,   // the final body could not be read to its end
    too_small,    // the body is shorter than the minimum
};

struct Outcome {
    int status = 1;    // the process exit status: 0 passed, 1 failed
    std::string line;  // empty on success; else one line without its newline
    Kind kind = Kind::fetch_error;
    // The libcurl code whose failure the line reports, so that callers can
    // tell kinds of failure apart without reading libcurl's wording, which
    // changes between releases. A cause the probe words itself carries the
    // code of its kind where libcurl has one (no trust store:
    // CURLE_SSL_CACERT_BADFILE), else CURLE_OK: the redirect limit, a
    // cut-off header, gzip data, a short page.
    CURLcode code = CURLE_OK;
};

// Fetches settings.url, following redirects, reads the final body to its end
// and compares its decoded size with settings.min_size. Never throws for
// anything the network or a server does; the line is free of control
// characters whatever the server sent. A run whose connect limit ran out
// during name resolution may leave libcurl's resolver thread running, so
// that the run itself ends in time: the caller is to end the process soon.
Outcome run_probe(const ProbeSettings& settings);

}  // namespace netprobe
