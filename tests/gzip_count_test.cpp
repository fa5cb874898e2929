// SPDX-License-Identifier: MIT
#include "gzip_count.h"

#include <gtest/gtest.h>

#include <string>

#include "test_server.h"

namespace {

using netprobe::GzipCounter;

// Feeds `data` in pieces of `step` bytes, then ends it. Returns the count,
// or the first error text.
struct Result {
    std::uint64_t count = 0;
    std::string err;
};
Result run(const std::string& data, std::size_t step) {
    GzipCounter gz;
    for (std::size_t i = 0; i < data.size(); i += step) {
        if (const char* err = gz.feed(data.data() + i, std::min(step, data.size() - i))) return {gz.count(), err};
    }
    if (const char* err = gz.finish()) return {gz.count(), err};
    return {gz.count(), ""};
}

std::string flipped(std::string s, std::size_t from_end) {
    s[s.size() - from_end] ^= 0x55;
    return s;
}

struct Case {
    const char* name;
    std::string data;
    std::uint64_t count;  // expected when err is empty
    std::string err;      // expected error text, "" for none
};

class Counting : public testing::TestWithParam<Case> {};

// Whole, in odd pieces and byte by byte: the count and verdict never depend
// on how the network cut the body up.
TEST_P(Counting, AnyChunking) {
    const Case& c = GetParam();
    for (std::size_t step : {c.data.size() + 1, std::size_t{7}, std::size_t{1}}) {
        SCOPED_TRACE("step " + std::to_string(step));
        Result r = run(c.data, step);
        EXPECT_EQ(r.err, c.err);
        if (c.err.empty()) {
            EXPECT_EQ(r.count, c.count);
        }
    }
}

const std::string text = nptest::page(600);
const std::string member = nptest::gzip(text);

INSTANTIATE_TEST_SUITE_P(
    Table, Counting,
    testing::Values(Case{"empty_input", "", 0, ""}, Case{"one_member", member, 600, ""},
                    Case{"empty_member", nptest::gzip(""), 0, ""},
                    Case{"two_members", member + nptest::gzip("abc"), 603, ""},
                    Case{"bad_crc", flipped(member, 8), 0, "incorrect data check"},
                    Case{"bad_length", flipped(member, 2), 0, "incorrect length check"},
                    Case{"truncated", member.substr(0, member.size() - 5), 0, "unexpected end of compressed data"},
                    Case{"header_only", member.substr(0, 10), 0, "unexpected end of compressed data"},
                    Case{"garbage_after_member", member + "junk", 0, "incorrect header check"},
                    Case{"not_gzip", text, 0, "incorrect header check"},
                    Case{"zlib_format", nptest::deflate_zlib(text), 0, "incorrect header check"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

TEST(Counting, CorruptBlockIsAnError) {
    std::string bad = member;
    for (std::size_t i = 10; i < bad.size() - 8; ++i) bad[i] = '\xff';
    Result r = run(bad, bad.size());
    EXPECT_FALSE(r.err.empty());
}

// A body that decodes to far more than any buffer: counted exactly, with
// output drained in pieces (the 16 KiB inner buffer fills many times per
// input chunk).
TEST(Counting, HighRatioStream) {
    const std::string zeros(64u << 20, '\0');
    const std::string packed = nptest::gzip(zeros);
    ASSERT_LT(packed.size(), 1u << 20);
    Result r = run(packed, 16384);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.count, zeros.size());
}

TEST(Counting, MoveLeavesSourceEmpty) {
    GzipCounter a;
    ASSERT_EQ(a.feed(member.data(), member.size() / 2), nullptr);
    GzipCounter b = std::move(a);
    ASSERT_EQ(b.feed(member.data() + member.size() / 2, member.size() - member.size() / 2), nullptr);
    EXPECT_EQ(b.finish(), nullptr);
    EXPECT_EQ(b.count(), 600u);
    EXPECT_EQ(a.count(), 0u);        // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(a.finish(), nullptr);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
