// SPDX-License-Identifier: MIT
#include "probe.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "curl_handle.h"
#include "gzip_count.h"
#include "quote.h"
#include "tls_policy.h"
#include "trust_store.h"

namespace netprobe {
namespace {

using Clock = std::chrono::steady_clock;

// The most requests one redirect chain may send, the first included.
constexpr int maxRequests = 10;

// A redirect's own body is read (and dropped) only this far, so that an
// endless one cannot hold the run; the connection is given up beyond it.
constexpr std::uint64_t maxRedirectBody = 64 * 1024ULL;

// What the callbacks learn about the response to one request.
struct Hop {
    CURL* curl = nullptr;
    bool head_done = false;  // a final (non-1xx) header block has ended
    bool redirect = false;   // ... and it is a redirect that we follow
    bool gzip = false;       // ... and its body is to be gunzipped
    std::uint64_t raw_bytes = 0;
    GzipCounter gunzip;
    const char* gzip_err = nullptr;
};

// Returns the value of response header `name`, or "" when there is none.
// With several instances they are joined with ", ", as a list header reads.
std::string header(CURL* curl, const char* name) {
    std::string value;
    curl_header* h = nullptr;
    for (std::size_t i = 0; curl_easy_header(curl, name, i, CURLH_HEADER, -1, &h) == CURLHE_OK; ++i) {
        if (i > 0) value += ", ";
        std::string_view v = h->value;
        // libcurl leaves a lone CR behind when a value is empty.
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
            v.remove_suffix(1);
        value += v;
        if (i + 1 >= h->amount) break;
    }
    return value;
}

bool is_redirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

bool has_scheme(std::string_view url, std::string_view scheme) {
    return url.size() > scheme.size() && url[scheme.size()] == ':' && iequals(url.substr(0, scheme.size()), scheme);
}

// libcurl hands over every header line of every response, 1xx interim ones
// and trailers included. The blank line that ends a non-1xx block decides how
// the body that follows is treated.
std::size_t on_header(char* buf, std::size_t size, std::size_t n, void* data) noexcept {
    auto& hop = *static_cast<Hop*>(data);
    std::size_t len = size * n;
    std::string_view line(buf, len);
    if (hop.head_done || (line != "\r\n" && line != "\n")) return len;
    long code = 0;
    if (curl_easy_getinfo(hop.curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return CURL_WRITEFUNC_ERROR;
    if (code >= 100 && code < 200) return len;
    hop.head_done = true;
    try {
        hop.redirect = is_redirect(code) && !header(hop.curl, "Location").empty();
        // Only gzip as the sole coding is decoded; any other is counted as sent.
        hop.gzip = !hop.redirect && iequals(header(hop.curl, "Content-Encoding"), "gzip");
    } catch (...) {
        return CURL_WRITEFUNC_ERROR;
    }
    return len;
}

std::size_t on_body(char* buf, std::size_t size, std::size_t n, void* data) noexcept {
    auto& hop = *static_cast<Hop*>(data);
    std::size_t len = size * n;
    hop.raw_bytes += len;
    if (hop.redirect) return hop.raw_bytes > maxRedirectBody ? CURL_WRITEFUNC_ERROR : len;
    if (hop.gzip) {
        hop.gzip_err = hop.gunzip.feed(buf, len);
        if (hop.gzip_err != nullptr) return CURL_WRITEFUNC_ERROR;
    }
    return len;
}

// Returns the first failure among the results of a run of setopt calls.
CURLcode first_error(std::initializer_list<CURLcode> results) {
    const auto* it = std::find_if(results.begin(), results.end(), [](CURLcode rc) { return rc != CURLE_OK; });
    return it == results.end() ? CURLE_OK : *it;
}

// libcurl's OpenSSL layer opens the file named by SSLKEYLOGFILE at global
// init and appends every TLS session secret to it. The probe writes no files
// and keeps secrets to itself, so the variable goes before libcurl sees it.
CURLcode init_curl() {
    static const CURLcode rc = [] {
        unsetenv("SSLKEYLOGFILE");
        if (!init_tls_library()) return CURLE_FAILED_INIT;
        return curl_global_init(CURL_GLOBAL_DEFAULT);
    }();
    return rc;
}

// libcurl sends no User-Agent unless told; ours names libcurl and its version.
std::string user_agent() { return std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version; }

// Names the trusted roots to libcurl: the file alone or the directory alone,
// never the one added to the other. libcurl's compiled-in paths are never
// used: a static libcurl has none, and those of the system it was built on
// need not be where this binary runs.
CURLcode set_trust(CURL* h, const TrustStore& trust) {
    auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    return first_error(
        {curl_easy_setopt(h, CURLOPT_CAINFO, opt(trust.file)), curl_easy_setopt(h, CURLOPT_CAPATH, opt(trust.dir))});
}

// The settings every request of the run shares.
CURLcode configure(CURL* h, const ProbeSettings& s, const TrustStore& trust, const HeaderList& headers,
                   const std::string& agent) {
    return first_error({
        // Threaded name resolution needs no signals; SIGPIPE is the caller's
        // to ignore.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
        // A resolver thread stuck in getaddrinfo is left behind when the
        // connect limit runs out, not waited for: glibc alone can take half
        // a minute to give up on silent name servers, far past our limits.
        // The process ends right after the run and takes the thread along.
        curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L),
        // Redirects are followed here, not by libcurl, and may only lead to
        // web addresses: never file:, ftp: and the like.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"),
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L),
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L),
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
        curl_easy_setopt(h, CURLOPT_SSL_ENABLE_ALPN, 0L),
        // An empty proxy turns off the *_proxy environment variables.
        curl_easy_setopt(h, CURLOPT_PROXY, ""),
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L),
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L),
        set_trust(h, trust),
        set_tls_policy(h),
        curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str()),
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()),
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count())),
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header),
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body),
    });
}

// Resolves `location` against `base`, as the next request's URL. Gives back
// the URL, or an empty one and libcurl's text for why it cannot.
struct Resolved {
    std::string url;
    std::string err;
};
Resolved resolve(const std::string& base, const std::string& location) {
    Url u;
    if (!u) return {"", curl_url_strerror(CURLUE_OUT_OF_MEMORY)};
    // Any scheme parses, so that a redirect to file: or ftp: fails on the
    // protocol allow-list with libcurl's own words, not here.
    constexpr unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), flags);
    if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), flags);
    char* out = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0);
    if (rc != CURLUE_OK) return {"", curl_url_strerror(rc)};
    std::string resolved = out;
    curl_free(out);
    return {resolved, ""};
}

Outcome fetch_error(std::string_view url, std::string_view cause, CURLcode code = CURLE_OK) {
    return {1, "Get " + quote_url(redact_url(url)) + ": " + clean_text(cause), Kind::fetch_error, code};
}

// libcurl's failure `code` on `client`, as the fetch error for `url`.
Outcome fetch_error(std::string_view url, const Curl& client, CURLcode code) {
    return fetch_error(url, client.error(code), code);
}

Outcome read_error(std::string_view text, CURLcode code = CURLE_OK) {
    return {1, clean_text(text), Kind::read_error, code};
}

}  // namespace

Outcome run_probe(const ProbeSettings& settings) {
    const auto deadline = Clock::now() + settings.run_timeout;
    std::string url = settings.url;
    if (CURLcode rc = init_curl(); rc != CURLE_OK) return fetch_error(url, curl_easy_strerror(rc), rc);

    Curl client;
    if (!client) return fetch_error(url, "cannot create a libcurl handle", CURLE_FAILED_INIT);
    // libcurl would add "Accept: */*"; the request carries only Host,
    // User-Agent and Accept-Encoding. The gzip coding is asked for by hand:
    // CURLOPT_ACCEPT_ENCODING would also make libcurl decode deflate, br and
    // zstd bodies, which must be counted as sent.
    HeaderList headers;
    if (!headers.append("Accept:") || !headers.append("Accept-Encoding: gzip"))
        return fetch_error(url, curl_easy_strerror(CURLE_OUT_OF_MEMORY), CURLE_OUT_OF_MEMORY);
    const std::string agent = user_agent();
    // Without roots to verify against no HTTPS request could succeed: say
    // so before any connection is made.
    TrustStore trust{settings.ca_file, settings.ca_dir};
    if (trust.file.empty() && trust.dir.empty()) {
        std::optional<TrustStore> found = find_trust_store(settings.trust_root);
        if (!found) return fetch_error(url, missing_trust_store(settings.trust_root), CURLE_SSL_CACERT_BADFILE);
        trust = std::move(*found);
    }

    std::string referer;
    for (int sent = 1;; ++sent) {
        // Each request starts from a reset handle: libcurl keeps the live
        // connection for reuse but not the per-transfer state (such as its
        // count of retries on connections that died) of the last one.
        client.reset();
        Hop hop;
        hop.curl = client.get();
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (CURLcode rc = first_error({
                configure(client.get(), settings, trust, headers, agent),
                curl_easy_setopt(client.get(), CURLOPT_URL, url.c_str()),
                curl_easy_setopt(client.get(), CURLOPT_REFERER, referer.empty() ? nullptr : referer.c_str()),
                curl_easy_setopt(client.get(), CURLOPT_TIMEOUT_MS, std::max<long>(1, left.count())),
                curl_easy_setopt(client.get(), CURLOPT_HEADERDATA, &hop),
                curl_easy_setopt(client.get(), CURLOPT_WRITEDATA, &hop),
            });
            rc != CURLE_OK)
            return fetch_error(url, client, rc);

        CURLcode rc = curl_easy_perform(client.get());
        if (!hop.head_done) {
            // libcurl can report success for a response cut off inside its
            // header section; that is no response at all.
            if (rc != CURLE_OK) return fetch_error(url, client, rc);
            return fetch_error(url, "connection closed before the response header was complete");
        }
        if (!hop.redirect) {
            if (hop.gzip_err != nullptr) return read_error(std::string("gzip: ") + hop.gzip_err);
            if (rc != CURLE_OK) return read_error(client.error(rc), rc);
            if (hop.gzip) {
                if (const char* err = hop.gunzip.finish()) return read_error(std::string("gzip: ") + err);
            }
            std::uint64_t size = hop.gzip ? hop.gunzip.count() : hop.raw_bytes;
            if (size < settings.min_size) return {1, "Page to small", Kind::too_small};
            return {0, "", Kind::pass};
        }

        // A redirect to follow: whatever became of its own body does not
        // matter.
        std::string location = header(client.get(), "Location");
        if (sent == maxRequests)
            return fetch_error(location, "stopped after " + std::to_string(maxRequests) + " redirects");
        Resolved next = resolve(url, location);
        if (next.url.empty())
            return fetch_error(url, "cannot follow Location " + quote_url(redact_url(location)) + ": " + next.err,
                               CURLE_URL_MALFORMAT);
        // No Referer leaves an https page for a plain http one.
        referer = has_scheme(url, "https") && !has_scheme(next.url, "https") ? "" : referer_of(url);
        url = std::move(next.url);
    }
}

}  // namespace netprobe
