// SPDX-License-Identifier: MIT
#include "quote.h"

#include <bit>
#include <cctype>
#include <cstdint>

namespace netprobe {
namespace {

constexpr char hex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the start of non-empty `s` into `cp`.
// Returns its length, or 0 when the bytes are not well-formed UTF-8 (overlong
// forms, surrogates and values past U+10FFFF included).
std::size_t decode(std::string_view s, char32_t& cp) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    cp = c;
    if (c < 0x80) return 1;
    // A lead byte's leading one bits count the bytes of its sequence: 110xxxxx
    // two, 1110xxxx three, 11110xxx four. A continuation byte (10xxxxxx) has one.
    const auto len = static_cast<std::size_t>(std::countl_one(c));
    if (len < 2 || c > 0xf4 || s.size() < len) return 0;
    cp = c & (0x7f >> len);
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3f);
    }
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

// Code points that print nothing visible or move the cursor: C0 and C1
// controls, DEL, the line and paragraph separators, and the formatting
// characters that reorder or hide text.
bool invisible(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) ||
           (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) ||
           cp == 0xfeff;
}

void put_hex(std::string& out, std::uint32_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out += hex[(v >> (4 * i)) & 0xf];
}

void escape(std::string& out, std::string_view s, bool quoting) {
    while (!s.empty()) {
        char32_t cp = 0;
        const std::size_t len = decode(s, cp);
        if (len == 0) {
            out += "\\x";
            put_hex(out, static_cast<unsigned char>(s[0]), 2);
            s.remove_prefix(1);
            continue;
        }
        if (quoting && (cp == '"' || cp == '\\')) {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (!invisible(cp)) {
            out.append(s.substr(0, len));
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x80) {
            out += "\\x";
            put_hex(out, cp, 2);
        } else {
            out += "\\u";
            put_hex(out, cp, 4);
        }
        s.remove_prefix(len);
    }
}

// The authority of a URL, for "scheme://auth/..." and "//auth/...", as a
// view into `url`; empty for text that has none.
std::string_view authority(std::string_view url) {
    std::size_t i = 0;
    if (!url.starts_with("//")) {
        while (i < url.size() &&
               (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
            ++i;
        if (i == 0 || url.substr(i, 3) != "://") return {};
        ++i;
    }
    const std::string_view rest = url.substr(i + 2);
    return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

std::string quote_url(std::string_view s) {
    std::string out = "\"";
    escape(out, s, true);
    out += '"';
    return out;
}

std::string clean_text(std::string_view s) {
    std::string out;
    escape(out, s, false);
    return out;
}

std::string redact_url(std::string_view url) {
    const std::string_view auth = authority(url);
    const std::size_t at = auth.rfind('@');
    const std::size_t colon = auth.substr(0, at).find(':');
    if (at == std::string_view::npos || colon == std::string_view::npos) return std::string(url);
    const auto begin = static_cast<std::size_t>(auth.data() - url.data());
    std::string out(url.substr(0, begin + colon + 1));
    out += "***";
    out += url.substr(begin + at);
    return out;
}

std::string referer_of(std::string_view url) {
    url = url.substr(0, url.find('#'));
    const std::string_view auth = authority(url);
    const std::size_t at = auth.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const auto begin = static_cast<std::size_t>(auth.data() - url.data());
    std::string out(url.substr(0, begin));
    out += url.substr(begin + at + 1);
    return out;
}

}  // namespace netprobe
