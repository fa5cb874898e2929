// SPDX-License-Identifier: MIT
#include "pki.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace nptest {

// Builds certificates with OpenSSL and writes them as PEM files, and makes the temporary
// directories that can hold them. A TestPki either generates and self-signs a CA or loads one from
// disk; after that, issue() makes a new key and certificate per call and signs with the CA key
// held in the object. OpenSSL objects sit in unique_ptrs with the deleters below, so a throw at
// any step frees what was built so far. Each OpenSSL result passes through check(), which turns a
// failure into an exception carrying the error queue.
void X509Free::operator()(X509* x) const noexcept { X509_free(x); }
void PkeyFree::operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }

namespace {

struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free_all(b); }
};
struct X509NameFree {
    void operator()(X509_NAME* n) const noexcept { X509_NAME_free(n); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* e) const noexcept { X509_EXTENSION_free(e); }
};
struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* g) const noexcept { GENERAL_NAMES_free(g); }
};
struct GeneralNameFree {
    void operator()(GENERAL_NAME* g) const noexcept { GENERAL_NAME_free(g); }
};
struct Asn1StringFree {
    void operator()(ASN1_STRING* s) const noexcept { ASN1_STRING_free(s); }
};
struct BignumFree {
    void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Drains the (thread-local) OpenSSL error queue so a later failure does not
// report a stale cause.
[[noreturn]] void fail(const std::string& what) {
    std::string msg = "nptest pki: " + what;
    unsigned long e;
    char buf[256];
    // ERR_get_error removes the oldest entry on each call, so the loop lists causes in the order
    // they arose and leaves the queue empty.
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        msg += "\n  ";
        msg += buf;
    }
    throw std::runtime_error(msg);
}

// Returns the pointer unchanged, so an allocating call can be checked while it is being handed to
// its owner.
template <typename T>
T* check(T* p, const std::string& what) {
    if (p == nullptr) fail(what);
    return p;
}

// Treats negative results as failures as well as 0, since OpenSSL calls use both.
void check(int rc, const std::string& what) {
    if (rc <= 0) fail(what);
}

PkeyPtr make_p256_key() {
    return PkeyPtr(check(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "generating EC P-256 key"));
}

// 127 random bits, so leaves from one CA never share a serial number and the
// DER INTEGER stays positive.
void set_random_serial(X509* x) {
    unsigned char raw[16];
    check(RAND_bytes(raw, sizeof raw), "RAND_bytes for serial");
    // Clearing the top bit keeps the number positive; setting the lowest bit keeps the first byte
    // from being zero. So 0xff becomes 0x7f and 0x80 becomes 0x01, and the serial is 16 bytes long
    // every time.
    raw[0] &= 0x7f;
    raw[0] |= 0x01;
    std::unique_ptr<BIGNUM, BignumFree> bn(check(BN_bin2bn(raw, sizeof raw, nullptr), "BN_bin2bn"));
    check(BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr ? 1 : 0, "setting serial number");
}

void set_name_cn(X509* x, const std::string& cn, bool also_issuer) {
    std::unique_ptr<X509_NAME, X509NameFree> name(check(X509_NAME_new(), "X509_NAME_new"));
    // The first -1 makes OpenSSL measure the string, the second appends the entry at the end, and
    // the 0 starts a new name component.
    check(X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>("netprobe tests"), -1, -1, 0),
          "adding O to subject");
    check(X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0),
          "adding CN to subject");
    check(X509_set_subject_name(x, name.get()), "X509_set_subject_name");
    if (also_issuer) check(X509_set_issuer_name(x, name.get()), "X509_set_issuer_name");
}

// `value` uses the openssl.cnf extension syntax; `ctx` supplies issuer and
// subject so key identifiers can be derived.
void add_ext(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
    if (!ext) fail(std::string("building extension ") + OBJ_nid2sn(nid) + "=" + value);
    // X509_add_ext stores a copy, so ext still owns and frees its own object.
    check(X509_add_ext(x, ext.get(), -1), std::string("adding extension ") + OBJ_nid2sn(nid));
}

// Built as GENERAL_NAMES rather than a "DNS:a,IP:b" config string so names are
// taken literally (no comma splitting or escaping rules).
void add_san(X509* x, const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
    if (dns.empty() && ips.empty()) return;
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
        check(sk_GENERAL_NAME_new_null(), "sk_GENERAL_NAME_new_null"));
    for (const auto& d : dns) {
        std::unique_ptr<ASN1_STRING, Asn1StringFree> ia5(check(ASN1_IA5STRING_new(), "ASN1_IA5STRING_new"));
        check(ASN1_STRING_set(ia5.get(), d.data(), static_cast<int>(d.size())), "setting DNS name " + d);
        std::unique_ptr<GENERAL_NAME, GeneralNameFree> gn(check(GENERAL_NAME_new(), "GENERAL_NAME_new"));
        // The set0 call hands the string to gn, which is why ia5 is released here and not freed
        // twice.
        GENERAL_NAME_set0_value(gn.get(), GEN_DNS, ia5.release());
        check(sk_GENERAL_NAME_push(names.get(), gn.get()), "pushing DNS name");
        // The stack keeps the pointer itself, so ownership is given up only after the push
        // succeeded; if it fails, gn still frees the name.
        gn.release();
    }
    for (const auto& ip : ips) {
        // Yields 4 bytes for an IPv4 literal and 16 for IPv6, the raw form a certificate stores,
        // and null for other text.
        ASN1_OCTET_STRING* raw = a2i_IPADDRESS(ip.c_str());
        if (raw == nullptr) fail("not an IP address literal: '" + ip + "'");
        std::unique_ptr<ASN1_STRING, Asn1StringFree> oct(raw);
        std::unique_ptr<GENERAL_NAME, GeneralNameFree> gn(check(GENERAL_NAME_new(), "GENERAL_NAME_new"));
        GENERAL_NAME_set0_value(gn.get(), GEN_IPADD, oct.release());
        check(sk_GENERAL_NAME_push(names.get(), gn.get()), "pushing IP address");
        gn.release();
    }
    // Encodes the list into the certificate, so names keeps ownership of the stack and frees it
    // with its entries.
    check(X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT), "adding subjectAltName");
}

void write_cert(const std::string& path, X509* x) {
    BioPtr bio(check(BIO_new_file(path.c_str(), "w"), "opening " + path));
    check(PEM_write_bio_X509(bio.get(), x), "writing " + path);
}

void write_key(const std::string& path, EVP_PKEY* k) {
    BioPtr bio(check(BIO_new_file(path.c_str(), "w"), "opening " + path));
    check(PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr), "writing " + path);
    // Closes the file first, which flushes the buffered PEM text to disk before the mode is
    // changed.
    bio.reset();
    ::chmod(path.c_str(), 0600);
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = (base != nullptr && *base != '\0') ? base : "/tmp";
    tmpl += "/netprobe-test-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, NUL-terminated copy;
    // path_ is then read back from that buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// ca_file_ is built from dir_, not from the moved-from parameter; this relies on dir_ being
// declared first in the class. Extensions come after the public key because the "hash" key
// identifier is computed from it.
TestPki::TestPki(std::string dir, const std::string& ca_stem)
    : dir_(std::move(dir)), ca_file_(dir_ + "/" + ca_stem + ".pem") {
    ca_key_ = make_p256_key();
    ca_cert_.reset(check(X509_new(), "X509_new"));
    X509* x = ca_cert_.get();
    check(X509_set_version(x, X509_VERSION_3), "X509_set_version");
    set_random_serial(x);
    check(X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr ? 1 : 0, "CA notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(x), 365L * 86400) != nullptr ? 1 : 0, "CA notAfter");
    set_name_cn(x, "nptest CA " + ca_stem, /*also_issuer=*/true);
    check(X509_set_pubkey(x, ca_key_.get()), "X509_set_pubkey (CA)");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are the same certificate here, as it is self-signed.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    add_ext(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(x, &ctx, NID_subject_key_identifier, "hash");

    // The signature covers all the fields set above, so a change made after this line would
    // invalidate it.
    check(X509_sign(x, ca_key_.get(), EVP_sha256()), "signing CA certificate");
    write_cert(ca_file_, x);
}

TestPki::TestPki(std::string dir, const ExistingCa& ca) : dir_(std::move(dir)), ca_file_(ca.cert_file) {
    {
        // The block closes the certificate file before the key file is opened.
        BioPtr bio(check(BIO_new_file(ca.cert_file.c_str(), "r"), "opening " + ca.cert_file));
        ca_cert_.reset(check(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), "reading " + ca.cert_file));
    }
    {
        BioPtr bio(check(BIO_new_file(ca.key_file.c_str(), "r"), "opening " + ca.key_file));
        ca_key_.reset(check(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), "reading " + ca.key_file));
    }
    check(X509_check_private_key(ca_cert_.get(), ca_key_.get()),
          "key " + ca.key_file + " does not match " + ca.cert_file);
}

std::string TestPki::ca_pem() const {
    BioPtr bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
    check(PEM_write_bio_X509(bio.get(), ca_cert_.get()), "PEM-encoding CA certificate");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own buffer, so the text is copied out before bio is destroyed on
    // return.
    return std::string(data, static_cast<std::size_t>(n));
}

// The CA is only read here, so one TestPki can issue many leaves. A stem used again overwrites the
// earlier files, and the stem "ca" would overwrite the default CA file.
CertFiles TestPki::issue(const std::string& stem, const std::vector<std::string>& dns,
                         const std::vector<std::string>& ips, long not_before_s, long not_after_s) const {
    PkeyPtr key = make_p256_key();
    X509Ptr cert(check(X509_new(), "X509_new"));
    X509* x = cert.get();
    check(X509_set_version(x, X509_VERSION_3), "X509_set_version");
    set_random_serial(x);
    check(X509_gmtime_adj(X509_getm_notBefore(x), not_before_s) != nullptr ? 1 : 0, "leaf notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(x), not_after_s) != nullptr ? 1 : 0, "leaf notAfter");
    set_name_cn(x, "nptest " + stem, /*also_issuer=*/false);
    // The issuer name must equal the CA's subject exactly, since verifiers use it to find the
    // signing certificate.
    check(X509_set_issuer_name(x, X509_get_subject_name(ca_cert_.get())), "X509_set_issuer_name");
    check(X509_set_pubkey(x, key.get()), "X509_set_pubkey (leaf)");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer supplies the authority key identifier and x the subject's. With "keyid:always",
    // issuing fails if a loaded CA certificate carries no subject key identifier.
    X509V3_set_ctx(&ctx, ca_cert_.get(), x, nullptr, nullptr, 0);
    add_ext(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, &ctx, NID_key_usage, "critical,digitalSignature");
    add_ext(x, &ctx, NID_ext_key_usage, "serverAuth");
    add_ext(x, &ctx, NID_subject_key_identifier, "hash");
    add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always");
    add_san(x, dns, ips);

    check(X509_sign(x, ca_key_.get(), EVP_sha256()), "signing leaf " + stem);

    CertFiles files{dir_ + "/" + stem + ".pem", dir_ + "/" + stem + "-key.pem"};
    write_cert(files.cert, x);
    write_key(files.key, key.get());
    return files;
}

}  // namespace nptest
