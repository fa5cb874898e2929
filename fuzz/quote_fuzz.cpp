// SPDX-License-Identifier: MIT
// Any bytes: the quoted form is one printable line, and reading its escapes
// back gives the original bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "quote.h"

namespace {

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Undoes quote_url's escapes; nothing when the text is not of its making.
std::optional<std::string> unquote(std::string_view q) {
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
    q = q.substr(1, q.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < q.size(); ++i) {
        char c = q[i];
        if (c == '"') return std::nullopt;  // a bare quote would end the string
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= q.size()) return std::nullopt;
        int digits = 0;
        switch (q[i]) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case 'x':
                digits = 2;
                break;
            case 'u':
                digits = 4;
                break;
            default:
                return std::nullopt;
        }
        if (digits == 0) continue;
        std::uint32_t v = 0;
        for (int d = 1; d <= digits; ++d) {
            if (i + d >= q.size()) return std::nullopt;
            int h = hexval(q[i + d]);
            if (h < 0) return std::nullopt;
            v = v * 16 + static_cast<std::uint32_t>(h);
        }
        i += digits;
        if (digits == 2) {
            out += static_cast<char>(v);
        } else {
            put_utf8(out, v);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    const std::string q = netprobe::quote_url(in);
    for (char c : q) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) std::abort();
    }
    if (unquote(q) != std::string(in)) std::abort();

    const std::string clean = netprobe::clean_text(in);
    for (char c : clean) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) std::abort();
    }

    // Redaction only ever puts *** in place of a password; neither it nor the
    // Referer form may crash on any text.
    const std::string redacted = netprobe::redact_url(in);
    (void)netprobe::referer_of(in);
    if (redacted.size() > in.size() + 3) std::abort();
    return 0;
}
