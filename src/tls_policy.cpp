// SPDX-License-Identifier: MIT
#include "tls_policy.h"

#ifdef NETPROBE_STATIC
#include <openssl/ssl.h>
#endif

namespace netprobe {

bool init_tls_library() noexcept {
#ifdef NETPROBE_STATIC
    // scripts/build-static configures libcurl to ask for no configuration
    // too; this holds whatever static libcurl the binary is linked with.
    return OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
#else
    return true;
#endif
}

CURLcode set_tls_policy(CURL* h) {
#ifdef NETPROBE_STATIC
    // Debian 12 compiles its OpenSSL with security level 2, under which
    // OpenSSL 3 cannot negotiate TLS 1.0 or 1.1 (they need SHA-1 or MD5
    // signatures); its openssl.cnf changes neither. The static binary takes
    // no configuration (see init_tls_library), and its libssl.a may have
    // been compiled with other defaults, so it states both itself. Through
    // libcurl's own options rather than on OpenSSL's context in a
    // CURLOPT_SSL_CTX_FUNCTION: they need no OpenSSL calls here, and libcurl
    // applies them to every connection it makes. The cipher list is OpenSSL's
    // DEFAULT, as without the option, with the level added; TLS 1.3's suites
    // stay OpenSSL's defaults.
    CURLcode rc = curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:@SECLEVEL=2");
    return rc;
#else
    (void)h;
    return CURLE_OK;
#endif
}

}  // namespace netprobe
