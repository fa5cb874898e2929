// SPDX-License-Identifier: MIT
// OpenSSL's set-up and the TLS policy, where they are the program's own: in
// the static build (NETPROBE_STATIC), which carries its OpenSSL along to
// systems whose configuration was written for another OpenSSL, or for none.
// The dynamic build leaves both to the system, as its other programs do.
#pragma once

#include <curl/curl.h>

namespace netprobe {

// Initialises OpenSSL without its configuration file. To be called before
// libcurl's global init, since OpenSSL reads its configuration once, at its
// first initialisation, whichever call makes it. From then on neither an
// openssl.cnf nor OPENSSL_CONF, OPENSSL_MODULES or OPENSSL_ENGINES has any
// effect: no provider, engine or setting comes from the host. Does nothing
// in the dynamic build. Returns false when OpenSSL could not be initialised.
bool init_tls_library() noexcept;

// Puts the TLS policy on `h`: in the static build, Debian 12's, wherever
// the binary runs: TLS 1.2 or later and OpenSSL security level 2 (keys of at
// least 2048 bits RSA or 224 bits EC, no SHA-1 signatures). In the dynamic
// build it leaves `h` as it is and returns CURLE_OK: the system's policy
// holds. Returns libcurl's failure otherwise.
CURLcode set_tls_policy(CURL* h);

}  // namespace netprobe
