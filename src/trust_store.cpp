// SPDX-License-Identifier: MIT
#include "trust_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <memory>

namespace netprobe {
namespace {

// The directory of hash links, preferred to any bundle: loading a bundle
// makes OpenSSL decode every root in it (about 140) on every run, which
// costs more than the rest of the fetch together, while a hashed directory
// is searched only for the issuers the server's chain names.
constexpr std::string_view hashedDir = "/etc/ssl/certs";

// The bundles, in order of preference: the first that is there is used.
constexpr std::array<std::string_view, 5> bundles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine, distroless
    "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, Fedora, CentOS
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // ... where only the extracted one is
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // others
};

// `path` under `root`; a root of "" or "/" is the real one.
std::string under(std::string_view root, std::string_view path) {
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    return std::string(root) + std::string(path);
}

// Whether `st` is a regular file with something in it.
bool non_empty_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_size > 0; }

// Whether `dir` holds an OpenSSL hash link ("5ad8a5d6.0" and the like) that
// leads to a non-empty file. A copied /etc/ssl/certs often keeps Debian's
// links while the files they lead to stayed behind: such a directory would
// trust nothing, so its bundle is used instead.
bool has_hash_links(const std::string& dir) {
    // POSIX rather than std::filesystem, whose path and locale machinery
    // would make the static binary six times larger.
    const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return false;
    while (const dirent* e = readdir(d.get())) {
        const std::string_view name = e->d_name;
        struct stat st {};
        if (name.size() > 9 && name[8] == '.' && name.find_first_not_of("0123456789abcdef") == 8 &&
            name.find_first_not_of("0123456789", 9) == std::string_view::npos &&
            fstatat(dirfd(d.get()), e->d_name, &st, 0) == 0 && non_empty_file(st))
            return true;
    }
    return false;
}

// Whether `path` is a non-empty regular file, or a symlink to one.
bool is_bundle(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && non_empty_file(st);
}

}  // namespace

std::optional<TrustStore> find_trust_store(std::string_view root) {
    if (std::string dir = under(root, hashedDir); has_hash_links(dir)) return TrustStore{"", std::move(dir)};
    for (const std::string_view bundle : bundles) {
        if (std::string file = under(root, bundle); is_bundle(file)) return TrustStore{std::move(file), ""};
    }
    return std::nullopt;
}

std::string missing_trust_store(std::string_view root) {
    std::string line =
        "no trusted root certificates: no hash links in " + under(root, hashedDir) + " and no bundle at ";
    for (std::size_t i = 0; i < bundles.size(); ++i) {
        if (i > 0) line += i + 1 < bundles.size() ? ", " : " or ";
        line += under(root, bundles[i]);
    }
    return line;
}

}  // namespace netprobe
