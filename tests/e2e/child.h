// SPDX-License-Identifier: MIT
// Runs a program as a child process the way a health check would: its own
// argument list and environment, no standard input (or a file's), standard
// output and standard error captured, bounded in time, and measured when it
// ends.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

struct ChildRun {
    bool started = false;    // false: spawning failed, see `error`
    std::string error;       // why it could not be started or watched
    bool timed_out = false;  // the harness limit ran out and the child was killed
    int exit_code = -1;      // valid when the child exited (term_signal == 0)
    int term_signal = 0;     // the signal that ended the child, if one did
    std::string out;         // standard output, as written
    std::string err;         // standard error, as written
    double seconds = 0;      // from its start until it ended
    long max_rss_kib = 0;    // peak resident set size: ru_maxrss from wait4()
};

// What the child's standard output is: a pipe read into ChildRun::out, or a
// pipe whose reading end is closed before it starts, as when the caller has
// gone away: a write to it raises SIGPIPE.
enum class Output { captured, reader_gone };

// Starts `argv[0]` (a path, not looked up in PATH) with exactly `env` as its
// environment, through the small `measure` program (see measure.cpp) so its
// peak RSS is its own, and waits for it. If it has not ended after `limit` it
// is sent SIGKILL and reported as timed out. Returns only once every process
// it made has been reaped: nothing is left running. Its standard input is
// the file `input`, /dev/null by default.
ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   std::chrono::milliseconds limit, Output output = Output::captured,
                   const std::string& input = "/dev/null");

// Empty when this process sits in a network namespace of its own, made by
// scripts/sandbox, that holds no interface but loopback; otherwise why not.
// Nothing that could reach another machine may run the real binary.
std::string sandbox_problem();

// Threads of this process, as counted in /proc/self/task.
int thread_count();

// thread_count() once it has come down to `expected`, or after `limit`. A
// thread that pthread_join() has just reaped can still be listed there for
// a moment: the kernel wakes the joiner before it removes the task.
int thread_count_settled(int expected, std::chrono::milliseconds limit);

}  // namespace e2e
