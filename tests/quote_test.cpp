// SPDX-License-Identifier: MIT
#include "quote.h"

#include <gtest/gtest.h>

namespace {

// Runs tables of inputs through netprobe's text and URL functions and compares the results byte
// for byte. Each suite takes one row per test: the body feeds the same input to two functions and
// checks each against its own expected column, and the row's name becomes the test's suffix. The
// text table covers control bytes, broken UTF-8 and invisible characters; the URL table covers
// passwords, user names and fragments. Rows share no state, so order does not matter.
struct Case {
    const char* name;
    std::string in;
    std::string quoted;  // quote_url
    std::string clean;   // clean_text
};

class Escaping : public testing::TestWithParam<Case> {};

// Both expectations are non-fatal, so a row that breaks quote_url still reports what clean_text
// did with the same input.
TEST_P(Escaping, StaysOnOneVisibleLine) {
    const Case& c = GetParam();
    EXPECT_EQ(netprobe::quote_url(c.in), c.quoted);
    EXPECT_EQ(netprobe::clean_text(c.in), c.clean);
}

// The nul_and_del row gives its length, 4, because a plain C string would end at the NUL. Literals
// such as "a\xff" "b" are split because b is a hex digit and would otherwise join the escape.
// Names must be unique and use only letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Table, Escaping,
    testing::Values(Case{"plain", "https://www.google.com/", R"("https://www.google.com/")", "https://www.google.com/"},
                    Case{"empty", "", R"("")", ""}, Case{"quote_and_backslash", R"(a"b\c)", R"("a\"b\\c")", R"(a"b\c)"},
                    Case{"line_breaks", "a\nb\rc\td", R"("a\nb\rc\td")", R"(a\nb\rc\td)"},
                    Case{"terminal_escape", "\x1b[31mred", R"("\x1b[31mred")", R"(\x1b[31mred)"},
                    Case{"nul_and_del", std::string("a\0b\x7f", 4), R"("a\x00b\x7f")", R"(a\x00b\x7f)"},
                    Case{"valid_utf8_kept", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\"",
                         "caf\xc3\xa9 \xe2\x82\xac"},
                    Case{"stray_byte",
                         "a\xff"
                         "b",
                         R"("a\xffb")", R"(a\xffb)"},
                    Case{"truncated_sequence", "\xe2\x82", R"("\xe2\x82")", R"(\xe2\x82)"},
                    Case{"overlong_slash", "\xc0\xaf", R"("\xc0\xaf")", R"(\xc0\xaf)"},
                    Case{"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")", R"(\xed\xa0\x80)"},
                    Case{"past_unicode", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"(\xf4\x90\x80\x80)"},
                    Case{"c1_next_line",
                         "a\xc2\x85"
                         "b",
                         R"("a\u0085b")", R"(a\u0085b)"},
                    Case{"line_separator",
                         "a\xe2\x80\xa8"
                         "b",
                         R"("a\u2028b")", R"(a\u2028b)"},
                    Case{"bidi_override",
                         "\xe2\x80\xae"
                         "abc",
                         R"("\u202eabc")", R"(\u202eabc)"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct UrlCase {
    const char* name;
    std::string in;
    std::string redacted;
    std::string referer;
};

class Urls : public testing::TestWithParam<UrlCase> {};

TEST_P(Urls, RedactAndReferer) {
    const UrlCase& c = GetParam();
    EXPECT_EQ(netprobe::redact_url(c.in), c.redacted);
    EXPECT_EQ(netprobe::referer_of(c.in), c.referer);
}

// An @ counts as the end of user information only inside the authority, hence the rows with one in
// a path, in a query and in text with no //.
INSTANTIATE_TEST_SUITE_P(
    Table, Urls,
    testing::Values(UrlCase{"plain", "https://h/p?q", "https://h/p?q", "https://h/p?q"},
                    UrlCase{"password", "https://u:pw@h:8443/p", "https://u:***@h:8443/p", "https://h:8443/p"},
                    UrlCase{"user_only", "http://u@h/", "http://u@h/", "http://h/"},
                    UrlCase{"colon_in_password", "http://u:a:b@h/", "http://u:***@h/", "http://h/"},
                    UrlCase{"at_in_path", "https://h/a:b@c", "https://h/a:b@c", "https://h/a:b@c"},
                    UrlCase{"at_in_query", "https://h?u:p@x", "https://h?u:p@x", "https://h?u:p@x"},
                    UrlCase{"fragment", "https://u:p@h/x#frag", "https://u:***@h/x#frag", "https://h/x"},
                    UrlCase{"scheme_relative", "//u:p@h/x", "//u:***@h/x", "//h/x"},
                    UrlCase{"relative_path", "/a:b@c", "/a:b@c", "/a:b@c"},
                    UrlCase{"not_a_url", "x:y@z", "x:y@z", "x:y@z"}),
    [](const testing::TestParamInfo<UrlCase>& info) { return info.param.name; });

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

}  // namespace
