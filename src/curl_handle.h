// SPDX-License-Identifier: MIT
// Owners for libcurl's handles: one type per handle, nothing freed by hand.
#pragma once

#include <curl/curl.h>

#include <array>
#include <string>
#include <utility>

namespace netprobe {

// Owns one easy handle and the error buffer libcurl writes into, so that the
// buffer lives exactly as long as the handle.
class Curl {
public:
    Curl() : h_(curl_easy_init()) { attach(); }
    ~Curl() { curl_easy_cleanup(h_); }
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;
    Curl(Curl&& other) noexcept : h_(std::exchange(other.h_, nullptr)), err_(other.err_) { attach(); }
    Curl& operator=(Curl&& other) noexcept {
        if (this != &other) {
            curl_easy_cleanup(h_);
            h_ = std::exchange(other.h_, nullptr);
            err_ = other.err_;
            attach();
        }
        return *this;
    }

    CURL* get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ != nullptr; }

    // Back to libcurl's defaults, keeping live connections and caches.
    void reset() noexcept {
        if (h_ == nullptr) return;
        curl_easy_reset(h_);
        attach();
    }

    // The text of the last failure: libcurl's detailed message where it left
    // one, else the generic text for `rc`.
    std::string error(CURLcode rc) const {
        std::string s = err_[0] != '\0' ? err_.data() : curl_easy_strerror(rc);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
        return s;
    }

private:
    void attach() noexcept {
        if (h_ != nullptr) curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, err_.data());
    }

    CURL* h_;
    std::array<char, CURL_ERROR_SIZE> err_{};
};

// Owns a parsed URL (libcurl's URL API).
class Url {
public:
    Url() : u_(curl_url()) {}
    ~Url() { curl_url_cleanup(u_); }
    Url(const Url&) = delete;
    Url& operator=(const Url&) = delete;
    Url(Url&& other) noexcept : u_(std::exchange(other.u_, nullptr)) {}
    Url& operator=(Url&& other) noexcept {
        if (this != &other) {
            curl_url_cleanup(u_);
            u_ = std::exchange(other.u_, nullptr);
        }
        return *this;
    }

    CURLU* get() const noexcept { return u_; }
    explicit operator bool() const noexcept { return u_ != nullptr; }

private:
    CURLU* u_;
};

// Owns a header list for CURLOPT_HTTPHEADER.
class HeaderList {
public:
    HeaderList() = default;
    ~HeaderList() { curl_slist_free_all(list_); }
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    HeaderList(HeaderList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
    HeaderList& operator=(HeaderList&& other) noexcept {
        if (this != &other) {
            curl_slist_free_all(list_);
            list_ = std::exchange(other.list_, nullptr);
        }
        return *this;
    }

    // Returns false when libcurl could not copy the line; the list is kept.
    bool append(const char* line) noexcept {
        curl_slist* grown = curl_slist_append(list_, line);
        if (grown == nullptr) return false;
        list_ = grown;
        return true;
    }
    curl_slist* get() const noexcept { return list_; }

private:
    curl_slist* list_ = nullptr;
};

}  // namespace netprobe
