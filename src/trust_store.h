// SPDX-License-Identifier: MIT
// Where the system's trusted root certificates are, on the common Linux
// layouts. netprobe always names them to libcurl itself: a static libcurl has
// no compiled-in paths, and the same binary runs on every distribution.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace netprobe {

// The trusted roots to hand to libcurl: exactly one of the two is set.
struct TrustStore {
    std::string file;  // a PEM bundle (CURLOPT_CAINFO)
    std::string dir;   // a directory of OpenSSL hash links (CURLOPT_CAPATH)
};

// Returns the system's trust store, or nothing when there is none. In order
// of preference:
//  - /etc/ssl/certs, when it holds a hash link ("5ad8a5d6.0") that leads to
//    a non-empty file (Debian, Ubuntu, openSUSE);
//  - the first bundle that is a non-empty regular file, or a symlink to one:
//    /etc/ssl/certs/ca-certificates.crt (Debian, Ubuntu, Alpine, distroless),
//    /etc/pki/tls/certs/ca-bundle.crt and
//    /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem (RHEL, Fedora,
//    CentOS), /etc/ssl/ca-bundle.pem (openSUSE), /etc/ssl/cert.pem (others).
// `root` stands in for "/", for tests: every path is looked for under it and
// returned under it, so that libcurl reads the store found there. Symlinks
// are followed as the kernel follows them, absolute ones from the real "/".
std::optional<TrustStore> find_trust_store(std::string_view root = {});

// Why find_trust_store(root) found nothing: one line, in plain words, that
// names every place it looked, under `root`.
std::string missing_trust_store(std::string_view root = {});

}  // namespace netprobe
