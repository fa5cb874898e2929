#include "gzip_count.h"

#include <utility>

namespace netprobe {

GzipCounter::~GzipCounter() { release(); }

GzipCounter::GzipCounter(GzipCounter&& other) noexcept
    : zs_(other.zs_), ready_(std::exchange(other.ready_, false)),
      in_member_(std::exchange(other.in_member_, false)), count_(std::exchange(other.count_, 0)) {
    other.zs_ = {};
}

GzipCounter& GzipCounter::operator=(GzipCounter&& other) noexcept {
    if (this != &other) {
        release();
        zs_ = std::exchange(other.zs_, {});
        ready_ = std::exchange(other.ready_, false);
        in_member_ = std::exchange(other.in_member_, false);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

void GzipCounter::release() noexcept {
    if (ready_) inflateEnd(&zs_);
    ready_ = false;
}

const char* GzipCounter::feed(const void* data, std::size_t len) noexcept {
    // zlib takes a 32-bit length; larger pieces go through in turns.
    auto* in = static_cast<const Bytef*>(data);
    while (len > 0) {
        uInt piece = len > 0x40000000u ? 0x40000000u : static_cast<uInt>(len);
        zs_.next_in = const_cast<Bytef*>(in);
        zs_.avail_in = piece;
        in += piece;
        len -= piece;

        // The loop also runs while avail_in is 0 but the last call filled the
        // whole buffer: zlib may hold more output for the same input.
        Bytef out[16384];
        bool full = false;
        while (zs_.avail_in > 0 || full) {
            if (!in_member_) {
                if (zs_.avail_in == 0) break;
                // A member starts with any byte that follows the end of one.
                int rc = ready_ ? inflateReset(&zs_) : inflateInit2(&zs_, 16 + MAX_WBITS);
                if (rc != Z_OK) return rc == Z_MEM_ERROR ? "out of memory" : "cannot start zlib";
                ready_ = true;
                in_member_ = true;
            }
            zs_.next_out = out;
            zs_.avail_out = sizeof out;
            int rc = inflate(&zs_, Z_NO_FLUSH);
            count_ += sizeof out - zs_.avail_out;
            full = zs_.avail_out == 0;
            if (rc == Z_STREAM_END) {
                in_member_ = false;
                full = false;
            } else if (rc == Z_BUF_ERROR) {
                break;  // no progress without more input
            } else if (rc != Z_OK) {
                if (rc == Z_MEM_ERROR) return "out of memory";
                return zs_.msg != nullptr ? zs_.msg : "invalid compressed data";
            }
        }
    }
    return nullptr;
}

const char* GzipCounter::finish() noexcept {
    return in_member_ ? "unexpected end of compressed data" : nullptr;
}

}  // namespace netprobe
