// SPDX-License-Identifier: MIT
// Making outside text safe to print on one line.
#pragma once

#include <string>
#include <string_view>

namespace netprobe {

// Returns `s` between double quotes, with `"` and `\` escaped and every
// control character, invisible formatting character and byte that is not
// valid UTF-8 written as a backslash escape (\n, \x1b, \xff, \u2028), so
// that whatever a server sends stays on one line and cannot steer a terminal.
std::string quote_url(std::string_view s);

// Returns `s` escaped as quote_url does, without quotes and leaving `"` and
// `\` alone: for error texts that may carry bytes a server chose.
std::string clean_text(std::string_view s);

// Returns `url` with the password of its user information, if any, replaced
// by "***". Works on absolute and scheme-relative URLs; other text comes back
// unchanged.
std::string redact_url(std::string_view url);

// Returns `url` without user information and fragment: what may be sent as a
// Referer.
std::string referer_of(std::string_view url);

}  // namespace netprobe
