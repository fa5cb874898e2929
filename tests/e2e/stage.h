// SPDX-License-Identifier: MIT
// The stage of a failed run, as packaging/netprobe-stage tells it from the
// run's one line: the word that netprobe-metrics and check_netprobe report.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "child.h"

namespace e2e {

// The word packaging/netprobe-stage prints for `line` (without its newline),
// given on its standard input as its callers give it, run as a child
// process by bash; or, when it did not answer with one word and exit 0, a
// text saying so, which is no stage.
inline std::string stage_of(const std::string& line) {
    using namespace std::chrono_literals;
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/netprobe-stage-line.XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return "(netprobe-stage not run: no temporary file " + path + ")";
    ::close(fd);
    std::ofstream(path, std::ios::binary) << line << '\n';
    const ChildRun run = run_child({NETPROBE_E2E_BASH, NETPROBE_E2E_STAGE_SCRIPT},
                                   {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, 10s, Output::captured, path);
    ::unlink(path.c_str());
    std::string word = run.out;
    if (!word.empty() && word.back() == '\n') word.pop_back();
    if (!run.started || run.exit_code != 0 || !run.err.empty() || word.empty() ||
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos)
        return "(netprobe-stage failed: exit " + std::to_string(run.exit_code) + ", out [" + run.out + "], err [" +
               run.err + "]" + (run.error.empty() ? "" : ", " + run.error) + ")";
    return word;
}

}  // namespace e2e
