// SPDX-License-Identifier: MIT
// Run-time test PKI: a throw-away CA and leaf certificates written as PEM
// files into a caller-owned directory. Nothing here is meant to be committed;
// every key is generated fresh for each test run.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

namespace nptest {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object is destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Paths of a PEM certificate chain file (leaf first) and its private key.
struct CertFiles {
    std::string cert;
    std::string key;
};

struct X509Free {
    void operator()(X509* x) const noexcept;
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept;
};

// A CA made elsewhere, as PEM files: its certificate and its private key.
struct ExistingCa {
    std::string cert_file;
    std::string key_file;
};

// A CA with an EC P-256 key, self-signed, CA:TRUE with keyCertSign. The
// constructor writes the CA certificate to <dir>/<ca_stem>.pem, so two
// independent CAs may share one directory if they use different stems.
// All failures throw std::runtime_error naming the failed step and the
// OpenSSL error queue.
class TestPki {
public:
    explicit TestPki(std::string dir, const std::string& ca_stem = "ca");
    // Takes over an existing CA (such as the one scripts/sandbox puts in the
    // system trust store) instead of making one; nothing is written for the
    // CA itself and ca_file() names ca.cert_file. Leaves go into `dir`.
    // Throws if either file cannot be read or the key does not match.
    TestPki(std::string dir, const ExistingCa& ca);

    const std::string& ca_file() const { return ca_file_; }
    // PEM text of the CA certificate, for building trust bundles.
    std::string ca_pem() const;
    // Owned by this object; valid for its lifetime.
    X509* ca_cert() const { return ca_cert_.get(); }

    // Issues a leaf certificate (EC P-256) signed by this CA and writes
    // <dir>/<stem>.pem and <dir>/<stem>-key.pem. The subjectAltName holds
    // exactly the given DNS names and IP addresses (IPv4 or IPv6 literals);
    // with both lists empty the certificate has no subjectAltName at all. The
    // subject CN is "nptest <stem>", which can never match a host name, so only
    // the SAN decides which names the certificate is valid for. Validity is
    // [now + not_before_s, now + not_after_s]: a negative not_after_s gives an
    // expired certificate, a positive not_before_s one that is not yet valid.
    CertFiles issue(const std::string& stem, const std::vector<std::string>& dns, const std::vector<std::string>& ips,
                    long not_before_s = -3600, long not_after_s = 30L * 86400) const;

private:
    std::string dir_;
    std::string ca_file_;
    std::unique_ptr<EVP_PKEY, PkeyFree> ca_key_;
    std::unique_ptr<X509, X509Free> ca_cert_;
};

}  // namespace nptest
