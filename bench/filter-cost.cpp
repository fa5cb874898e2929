// SPDX-License-Identifier: MIT
// What building netprobe's seccomp filter costs, for bench/run. Valgrind 3.19
// answers the seccomp system call with ENOSYS, so under callgrind netprobe's
// libseccomp gives up at the first step that needs the kernel and the rules
// are never built: the count misses them. This program builds the same
// filter with the same code (src/confine.cpp, compiled in) and turns it into
// BPF as seccomp_load() would, writing the program to standard output
// instead of handing it to the kernel. bench/measure runs it under
//
//   valgrind --tool=callgrind --toggle-collect=netprobe_filter_cost ...
//
// so that the count is that function's alone: what a real run adds to the
// count of netprobe under callgrind.
//
//   c++ -std=c++20 -O2 -Isrc bench/filter-cost.cpp -lseccomp [-static]
//
// Exits 0 when the filter was built and written, 1 otherwise.
#include <unistd.h>

#include "confine.cpp"  // NOLINT(bugprone-suspicious-include): the filter's own code

// Builds the filter and writes its BPF program to `fd`. The step netprobe
// makes before it (seccomp_init, counted under callgrind in netprobe too)
// stays outside.
extern "C" __attribute__((noinline)) bool netprobe_filter_cost(const netprobe::Filter& filter, int fd) {
    return netprobe::add_rules(filter) && seccomp_export_bpf(filter.get(), fd) == 0;
}

int main() {
    const netprobe::Filter filter(seccomp_init(SCMP_ACT_ALLOW));
    return filter && netprobe_filter_cost(filter, STDOUT_FILENO) ? 0 : 1;
}
