#include "quote.h"

#include <cctype>
#include <cstdint>
#include <optional>

namespace netprobe {
namespace {

constexpr char hex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
// its length, or nothing when the bytes are not well-formed UTF-8 (overlong
// forms, surrogates and values past U+10FFFF included).
struct Rune {
    char32_t cp;
    std::size_t len;
};
std::optional<Rune> decode(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return Rune{c, 1};
    std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    if (len == 0 || c > 0xf4 || s.size() < len) return std::nullopt;
    char32_t cp = c & (0x7f >> len);
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xc0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b(i) & 0x3f);
    }
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    return Rune{cp, len};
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
        auto r = decode(s);
        if (!r) {
            out += "\\x";
            put_hex(out, static_cast<unsigned char>(s[0]), 2);
            s.remove_prefix(1);
            continue;
        }
        char32_t cp = r->cp;
        if (quoting && (cp == '"' || cp == '\\')) {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (!invisible(cp)) {
            out.append(s.substr(0, r->len));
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
        s.remove_prefix(r->len);
    }
}

// Where the authority of a URL begins and ends, for "scheme://auth/..." and
// "//auth/...". Returns nothing for text with no authority.
struct Span {
    std::size_t begin, end;
};
std::optional<Span> authority(std::string_view url) {
    std::size_t i = 0;
    if (!url.starts_with("//")) {
        while (i < url.size() &&
               (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
            ++i;
        if (i == 0 || url.substr(i, 3) != "://") return std::nullopt;
        ++i;
    }
    std::size_t begin = i + 2;
    std::size_t end = url.find_first_of("/?#", begin);
    return Span{begin, end == std::string_view::npos ? url.size() : end};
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
    auto a = authority(url);
    if (!a) return std::string(url);
    std::string_view auth = url.substr(a->begin, a->end - a->begin);
    std::size_t at = auth.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::size_t colon = auth.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, a->begin + colon + 1));
    out += "***";
    out += url.substr(a->begin + at);
    return out;
}

std::string referer_of(std::string_view url) {
    url = url.substr(0, url.find('#'));
    auto a = authority(url);
    if (!a) return std::string(url);
    std::size_t at = url.substr(a->begin, a->end - a->begin).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, a->begin));
    out += url.substr(a->begin + at + 1);
    return out;
}

}  // namespace netprobe
