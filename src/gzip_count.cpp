// SPDX-License-Identifier: MIT
#include "gzip_count.h"

#include <new>
#include <utility>

namespace netprobe {

GzipCounter::GzipCounter(GzipCounter&& other) noexcept
    : zs_(std::move(other.zs_)),
      in_member_(std::exchange(other.in_member_, false)),
      count_(std::exchange(other.count_, 0)) {}

GzipCounter& GzipCounter::operator=(GzipCounter&& other) noexcept {
    if (this != &other) {
        zs_ = std::move(other.zs_);
        in_member_ = std::exchange(other.in_member_, false);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

// Readies zlib for a member: the first time by creating its state, after
// that by resetting it.
const char* GzipCounter::start_member() noexcept {
    if (zs_) return inflateReset(zs_.get()) == Z_OK ? nullptr : "cannot restart zlib";
    std::unique_ptr<z_stream> fresh(new (std::nothrow) z_stream());
    if (!fresh) return "out of memory";
    // 16 + window bits: the gzip wrapper only, not zlib's or raw deflate.
    const int rc = inflateInit2(fresh.get(), 16 + MAX_WBITS);
    if (rc != Z_OK) return rc == Z_MEM_ERROR ? "out of memory" : "cannot start zlib";
    zs_.reset(fresh.release());
    return nullptr;
}

const char* GzipCounter::feed(const void* data, std::size_t len) noexcept {
    constexpr std::size_t maxPiece = 1U << 30;  // zlib counts in 32 bits
    const auto* in = static_cast<const Bytef*>(data);
    Bytef out[16384];
    while (len > 0) {
        if (!in_member_) {
            // A member starts with any byte that follows the end of one.
            if (const char* err = start_member()) return err;
            in_member_ = true;
        }
        const auto piece = static_cast<uInt>(len < maxPiece ? len : maxPiece);
        zs_->next_in = const_cast<Bytef*>(in);  // zlib's API lacks const; it only reads
        zs_->avail_in = piece;
        int rc = Z_OK;
        // A full output buffer may leave more output for the same input.
        do {
            zs_->next_out = out;
            zs_->avail_out = sizeof out;
            rc = inflate(zs_.get(), Z_NO_FLUSH);
            count_ += sizeof out - zs_->avail_out;
        } while (rc == Z_OK && zs_->avail_out == 0);
        const std::size_t used = piece - zs_->avail_in;
        in += used;
        len -= used;
        // Z_BUF_ERROR, no progress possible, is no error once the piece was
        // used: the call after a full output buffer found nothing left to do.
        if (rc == Z_STREAM_END) {
            in_member_ = false;
        } else if (rc == Z_MEM_ERROR) {
            return "out of memory";
        } else if (rc != Z_OK && (rc != Z_BUF_ERROR || used == 0)) {
            return zs_->msg != nullptr ? zs_->msg : "invalid compressed data";
        }
    }
    return nullptr;
}

const char* GzipCounter::finish() const noexcept { return in_member_ ? "unexpected end of compressed data" : nullptr; }

}  // namespace netprobe
