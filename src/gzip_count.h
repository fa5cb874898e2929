// SPDX-License-Identifier: MIT
// Counting the bytes that a gzip stream decodes to, without keeping them.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace netprobe {

// Streams gzip data through zlib and counts the decoded bytes. Concatenated
// members make one stream, as in RFC 1952. Memory stays constant whatever the
// size of the input or of what it decodes to.
//
// feed() and finish() return nullptr, or a static text that says what is
// wrong with the data (zlib's own words where it has them, such as
// "incorrect data check"); once one has, the counter is spent. Neither allocates
// beyond zlib's own state nor throws, so both are safe inside a libcurl
// callback.
class GzipCounter {
public:
    GzipCounter() = default;
    GzipCounter(const GzipCounter&) = delete;
    GzipCounter& operator=(const GzipCounter&) = delete;
    GzipCounter(GzipCounter&& other) noexcept;
    GzipCounter& operator=(GzipCounter&& other) noexcept;
    ~GzipCounter() = default;

    const char* feed(const void* data, std::size_t len) noexcept;
    // Ends the input: an error when it stopped inside a member.
    const char* finish() const noexcept;
    std::uint64_t count() const noexcept { return count_; }

private:
    const char* start_member() noexcept;

    // zlib's state points back at its z_stream, which therefore never moves:
    // it lives on the heap, made at the first byte of input.
    struct End {
        void operator()(z_stream* zs) const noexcept {
            inflateEnd(zs);
            delete zs;
        }
    };
    std::unique_ptr<z_stream, End> zs_;
    bool in_member_ = false;  // input has begun a member that has not ended
    std::uint64_t count_ = 0;
};

}  // namespace netprobe
