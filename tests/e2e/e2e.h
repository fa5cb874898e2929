// SPDX-License-Identifier: MIT
// Shared between the end-to-end tests and their main().
#pragma once

namespace e2e {

// Set (to the reason) when the sandbox cannot be made: every test then
// reports itself skipped with that reason instead of running.
inline constexpr const char* kSkipReasonVar = "NETPROBE_E2E_SKIP";

}  // namespace e2e
