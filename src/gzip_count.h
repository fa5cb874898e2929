// Counting the bytes that a gzip stream decodes to, without keeping them.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zlib.h>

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
    ~GzipCounter();
    GzipCounter(const GzipCounter&) = delete;
    GzipCounter& operator=(const GzipCounter&) = delete;
    GzipCounter(GzipCounter&& other) noexcept;
    GzipCounter& operator=(GzipCounter&& other) noexcept;

    const char* feed(const void* data, std::size_t len) noexcept;
    // Ends the input: an error when it stopped inside a member.
    const char* finish() noexcept;
    std::uint64_t count() const noexcept { return count_; }

private:
    void release() noexcept;

    z_stream zs_{};
    bool ready_ = false;      // zs_ holds zlib state that inflateEnd must free
    bool in_member_ = false;  // input has begun a member that has not ended
    std::uint64_t count_ = 0;
};

}  // namespace netprobe
