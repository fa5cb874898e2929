// SPDX-License-Identifier: MIT
// The trust store search on the file system layouts of the common Linux
// distributions, each made under a temporary root.
#include "trust_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pki.h"

namespace {

namespace fs = std::filesystem;
using netprobe::find_trust_store;
using netprobe::missing_trust_store;
using netprobe::TrustStore;

constexpr const char* certs = "/etc/ssl/certs";
constexpr const char* debian = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* rhel = "/etc/pki/tls/certs/ca-bundle.crt";
constexpr const char* rhel_extracted = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
constexpr const char* opensuse = "/etc/ssl/ca-bundle.pem";
constexpr const char* other = "/etc/ssl/cert.pem";

// One thing on the file system, at a path under the root.
struct Entry {
    enum class Type { file, empty_file, symlink, dir } type;
    std::string path;
    std::string target = {};  // of a symlink, as it is written in the link
};
Entry file(std::string path) { return {Entry::Type::file, std::move(path)}; }
Entry empty_file(std::string path) { return {Entry::Type::empty_file, std::move(path)}; }
Entry symlink(std::string path, std::string target) {
    return {Entry::Type::symlink, std::move(path), std::move(target)};
}
Entry dir(std::string path) { return {Entry::Type::dir, std::move(path)}; }

void make(const std::string& root, const Entry& e) {
    const fs::path at = root + e.path;
    fs::create_directories(at.parent_path());
    switch (e.type) {
        case Entry::Type::file:
            std::ofstream(at) << "-----BEGIN CERTIFICATE-----\n";
            break;
        case Entry::Type::empty_file:
            std::ofstream{at};
            break;
        case Entry::Type::symlink:
            fs::create_symlink(e.target, at);
            break;
        case Entry::Type::dir:
            fs::create_directories(at);
            break;
    }
}

// What the search must find, as a path under the root; none for nothing.
struct Want {
    std::string file;
    std::string dir;
};
Want bundle(std::string path) { return {std::move(path), ""}; }
Want hashed() { return {"", certs}; }
std::optional<Want> none() { return std::nullopt; }

struct LayoutCase {
    const char* name;
    std::vector<Entry> entries;
    std::optional<Want> want;
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class TrustStoreLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(TrustStoreLayout, FindsTheStoreToUse) {
    nptest::TempDir root;
    for (const Entry& e : GetParam().entries) make(root.path(), e);
    const std::optional<TrustStore> got = find_trust_store(root.path());
    const std::optional<Want>& want = GetParam().want;
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? got->file + got->dir : "nothing found");
    if (!want) return;
    EXPECT_EQ(got->file, want->file.empty() ? "" : root.path() + want->file);
    EXPECT_EQ(got->dir, want->dir.empty() ? "" : root.path() + want->dir);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrustStoreLayout,
    testing::Values(
        // Debian and Ubuntu: each root a file, linked to by its hash, and the
        // bundle beside them. The directory wins.
        LayoutCase{"debian",
                   {file("/usr/share/ca-certificates/mozilla/Root.crt"),
                    symlink("/etc/ssl/certs/Root.pem", "../../../usr/share/ca-certificates/mozilla/Root.crt"),
                    symlink("/etc/ssl/certs/5ad8a5d6.0", "Root.pem"), file(debian)},
                   hashed()},
        LayoutCase{"hash_links_alone", {file("/etc/ssl/certs/5ad8a5d6.0")}, hashed()},
        // The second root with the same hash, beside a dangling first one.
        LayoutCase{"second_of_a_hash",
                   {symlink("/etc/ssl/certs/5ad8a5d6.0", "gone.pem"), file("/etc/ssl/certs/5ad8a5d6.1")},
                   hashed()},
        // Distroless, and Debian without its hash links: the bundle alone.
        LayoutCase{"distroless", {file(debian)}, bundle(debian)},
        LayoutCase{"debian_without_hash_links", {file("/etc/ssl/certs/Root.pem"), file(debian)}, bundle(debian)},
        // A copy of Debian's directory whose links lead to files left behind.
        LayoutCase{"dangling_hash_links",
                   {symlink("/etc/ssl/certs/5ad8a5d6.0", "Root.pem"),
                    symlink("/etc/ssl/certs/Root.pem", "/nonexistent/Root.crt"), file(debian)},
                   bundle(debian)},
        LayoutCase{"hash_link_to_empty_file", {empty_file("/etc/ssl/certs/5ad8a5d6.0"), file(debian)}, bundle(debian)},
        // Revocation lists, upper case, short hashes and other suffixes are
        // not hash links of roots.
        LayoutCase{"names_that_are_not_hash_links",
                   {file("/etc/ssl/certs/5ad8a5d6.r0"), file("/etc/ssl/certs/5AD8A5D6.0"),
                    file("/etc/ssl/certs/5ad8a5d.0"), file("/etc/ssl/certs/5ad8a5d6.pem"),
                    file("/etc/ssl/certs/5ad8a5d6."), file("/etc/ssl/certs/5ad8a5d6.0x"), file(other)},
                   bundle(other)},
        // RHEL, Fedora and CentOS: the compatibility link is named, not the
        // file it leads to.
        LayoutCase{"rhel",
                   {file(rhel_extracted), symlink(rhel, "../../ca-trust/extracted/pem/tls-ca-bundle.pem")},
                   bundle(rhel)},
        LayoutCase{"rhel_extracted_only", {file(rhel_extracted)}, bundle(rhel_extracted)},
        LayoutCase{"opensuse",
                   {file("/var/lib/ca-certificates/ca-bundle.pem"),
                    symlink(opensuse, "../../var/lib/ca-certificates/ca-bundle.pem")},
                   bundle(opensuse)},
        LayoutCase{"other", {file(other)}, bundle(other)},
        // What is not a non-empty regular file is passed over.
        LayoutCase{"empty_bundle_skipped", {empty_file(debian), file(other)}, bundle(other)},
        LayoutCase{
            "dangling_bundle_skipped", {symlink(rhel, "/nonexistent/ca-bundle.crt"), file(opensuse)}, bundle(opensuse)},
        LayoutCase{"directory_skipped", {dir(debian), file(rhel)}, bundle(rhel)}, LayoutCase{"nothing", {}, none()},
        LayoutCase{"empty_certs_dir", {dir(certs)}, none()},
        LayoutCase{"only_unusable", {empty_file(debian), symlink(other, "missing.pem"), dir(opensuse)}, none()}),
    [](const auto& info) { return std::string(info.param.name); });

// With every candidate there, each is chosen in turn as those before it go.
TEST(TrustStore, OrderOfPreference) {
    nptest::TempDir root;
    const std::string hash_link = std::string(certs) + "/5ad8a5d6.0";
    const std::vector<std::string> order = {hash_link, debian, rhel, rhel_extracted, opensuse, other};
    for (const std::string& path : order) make(root.path(), file(path));
    for (const std::string& path : order) {
        SCOPED_TRACE(path);
        const std::optional<TrustStore> got = find_trust_store(root.path());
        ASSERT_TRUE(got.has_value());
        if (path == hash_link) {
            EXPECT_EQ(got->dir, root.path() + certs);
            EXPECT_EQ(got->file, "");
        } else {
            EXPECT_EQ(got->file, root.path() + path);
            EXPECT_EQ(got->dir, "");
        }
        fs::remove(root.path() + path);
    }
    EXPECT_FALSE(find_trust_store(root.path()).has_value());
}

// A root given with a trailing slash, or as "/" itself, names the same paths.
TEST(TrustStore, RootWithTrailingSlash) {
    nptest::TempDir root;
    make(root.path(), file(other));
    const std::optional<TrustStore> got = find_trust_store(root.path() + "/");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->file, root.path() + other);
    EXPECT_EQ(missing_trust_store("/"), missing_trust_store());
}

TEST(TrustStore, MissingNamesEveryPlaceItLooked) {
    EXPECT_EQ(missing_trust_store(),
              "no trusted root certificates: no hash links in /etc/ssl/certs and no bundle at "
              "/etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt, "
              "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, /etc/ssl/ca-bundle.pem or /etc/ssl/cert.pem");
    EXPECT_EQ(missing_trust_store("/tmp/r"),
              "no trusted root certificates: no hash links in /tmp/r/etc/ssl/certs and no bundle at "
              "/tmp/r/etc/ssl/certs/ca-certificates.crt, /tmp/r/etc/pki/tls/certs/ca-bundle.crt, "
              "/tmp/r/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, /tmp/r/etc/ssl/ca-bundle.pem or "
              "/tmp/r/etc/ssl/cert.pem");
}

}  // namespace
