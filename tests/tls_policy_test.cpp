// SPDX-License-Identifier: MIT
// The static build's own OpenSSL set-up and TLS policy (src/tls_policy.h):
// OpenSSL starts without any configuration file, and every connection is
// held to TLS 1.2 or later at security level 2. Built only with
// NETPROBE_STATIC; the dynamic build leaves both to the system.
#include "tls_policy.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fstream>
#include <memory>
#include <string>

#include "curl_handle.h"
#include "pki.h"
#include "test_server.h"

namespace {

// An OpenSSL configuration that, once loaded, caps every SSL_CTX at TLS 1.2:
// a mark of the configuration that SSL_CTX_get_max_proto_version() shows.
constexpr const char* kCappingConfig = R"(openssl_conf = init
[init]
ssl_conf = ssl
[ssl]
system_default = defaults
[defaults]
MaxProtocol = TLSv1.2
)";

struct CtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};

// The highest protocol version a fresh client SSL_CTX allows (0: no cap),
// or -1 when it cannot be made.
long fresh_ctx_max_version() {
    const std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    return ctx ? SSL_CTX_get_max_proto_version(ctx.get()) : -1;
}

// OpenSSL reads its configuration once per process, at its first
// initialisation: these cases need a process of their own, as CTest runs
// each case, in which OpenSSL has not started yet.
bool openssl_started = false;

class TlsLibrary : public testing::Test {
protected:
    void SetUp() override {
        if (openssl_started) GTEST_SKIP() << "needs a process whose OpenSSL has not started yet";
        openssl_started = true;
        std::ofstream(dir_.path() + "/openssl.cnf") << kCappingConfig;
        setenv("OPENSSL_CONF", (dir_.path() + "/openssl.cnf").c_str(), 1);
        setenv("OPENSSL_MODULES", dir_.path().c_str(), 1);
        setenv("OPENSSL_ENGINES", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        for (const char* var : {"OPENSSL_CONF", "OPENSSL_MODULES", "OPENSSL_ENGINES"}) unsetenv(var);
    }

private:
    nptest::TempDir dir_;
};

// The control: OpenSSL left to start itself loads the configuration that
// OPENSSL_CONF names, so the next case's file is one that takes effect.
TEST_F(TlsLibrary, ConfigurationTakesEffectWhenLoaded) { EXPECT_EQ(fresh_ctx_max_version(), TLS1_2_VERSION); }

TEST_F(TlsLibrary, InitLoadsNoConfiguration) {
    ASSERT_TRUE(netprobe::init_tls_library());
    // libcurl's own OpenSSL initialisation comes after, as in the probe.
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    EXPECT_EQ(fresh_ctx_max_version(), 0) << "a configuration was loaded";
    curl_global_cleanup();
}

// What libcurl set on the SSL_CTX of a connection; the transfer is stopped
// before its handshake.
struct SeenCtx {
    bool called = false;
    long min_version = -1;
    int security_level = -1;
};

CURLcode look_at_ctx(CURL*, void* ctx, void* data) {
    auto& seen = *static_cast<SeenCtx*>(data);
    seen.called = true;
    seen.min_version = SSL_CTX_get_min_proto_version(static_cast<SSL_CTX*>(ctx));
    seen.security_level = SSL_CTX_get_security_level(static_cast<SSL_CTX*>(ctx));
    return CURLE_ABORTED_BY_CALLBACK;
}

// libcurl calls CURLOPT_SSL_CTX_FUNCTION once it has set up the context from
// its options, and before the handshake.
TEST(TlsPolicy, EveryConnectionIsTls12OrLaterAtLevel2) {
    openssl_started = true;
    nptest::TempDir dir;
    const nptest::TestPki pki(dir.path());
    nptest::TestServer srv(nptest::ServerOptions{.tls = true, .cert = pki.issue("srv", {}, {"127.0.0.1"})});
    netprobe::Curl client;
    ASSERT_TRUE(client);
    SeenCtx seen;
    ASSERT_EQ(netprobe::set_tls_policy(client.get()), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(client.get(), CURLOPT_URL, (srv.origin() + "/").c_str()), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(client.get(), CURLOPT_CAINFO, pki.ca_file().c_str()), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(client.get(), CURLOPT_SSL_CTX_FUNCTION, look_at_ctx), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(client.get(), CURLOPT_SSL_CTX_DATA, &seen), CURLE_OK);

    EXPECT_EQ(curl_easy_perform(client.get()), CURLE_ABORTED_BY_CALLBACK);
    ASSERT_TRUE(seen.called);
    EXPECT_EQ(seen.min_version, TLS1_2_VERSION);
    EXPECT_EQ(seen.security_level, 2);
    EXPECT_TRUE(srv.requests().empty());
}

}  // namespace
