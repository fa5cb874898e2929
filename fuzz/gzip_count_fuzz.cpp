// SPDX-License-Identifier: MIT
// Any bytes, cut anywhere: the counter never crashes, and its count and
// verdict do not depend on where the input was cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gzip_count.h"

namespace {

struct Result {
    std::uint64_t count;
    const char* err;
};

// Feeds `data` in pieces whose sizes come from `cuts`, cycling.
Result count(const std::uint8_t* data, std::size_t size, const std::uint8_t* cuts, std::size_t ncuts) {
    netprobe::GzipCounter gz;
    std::size_t i = 0;
    std::size_t k = 0;
    while (i < size) {
        std::size_t piece = ncuts == 0 ? size : 1 + cuts[k++ % ncuts];
        if (piece > size - i) piece = size - i;
        if (const char* err = gz.feed(data + i, piece)) return {gz.count(), err};
        i += piece;
    }
    return {gz.count(), gz.finish()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte says how many of the next bytes are cut sizes.
    std::size_t ncuts = size > 0 ? data[0] % 8 : 0;
    if (size < 1 + ncuts) return 0;
    const std::uint8_t* cuts = data + 1;
    const std::uint8_t* body = data + 1 + ncuts;
    const std::size_t len = size - 1 - ncuts;

    Result whole = count(body, len, nullptr, 0);
    Result pieces = count(body, len, cuts, ncuts);
    // The same verdict whole or in pieces; on success, the same count.
    if ((whole.err == nullptr) != (pieces.err == nullptr)) std::abort();
    if (whole.err == nullptr && whole.count != pieces.count) std::abort();
    return 0;
}
