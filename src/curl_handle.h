// Owners for libcurl's handles: one type per handle, nothing freed by hand.
#pragma once

#include <array>
#include <string>
#include <utility>

#include <curl/curl.h>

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
