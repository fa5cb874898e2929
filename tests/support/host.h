// SPDX-License-Identifier: MIT
// host_lacks: the reason a test gives when it skips because this host's
// kernel or hardware lacks a facility on the list in tests/host-facilities.
#pragma once

#include <string>

namespace nptest {

// "host lacks FACILITY: DETAIL". `facility` is a line of
// tests/host-facilities, word for word; the scripts that allow no skip
// accept this one for that reason alone.
inline std::string host_lacks(const std::string& facility, const std::string& detail) {
    return "host lacks " + facility + ": " + detail;
}

}  // namespace nptest
