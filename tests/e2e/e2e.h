// SPDX-License-Identifier: MIT
// Shared between the end-to-end tests and their main().
#pragma once

#include <cstdlib>
#include <string_view>

namespace e2e {

// Set (to the reason) when the sandbox cannot be made: every test then
// reports itself skipped with that reason instead of running, or failed
// where the tests must run.
inline constexpr const char* kSkipReasonVar = "NETPROBE_E2E_SKIP";

// Under CI (CI=true) a run that skips the end-to-end tests proves nothing,
// so a sandbox that cannot be made fails them.
inline bool must_run() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace e2e
