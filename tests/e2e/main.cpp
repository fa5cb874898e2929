// SPDX-License-Identifier: MIT
// The end-to-end tests run the real netprobe binary, which targets a public
// host, so they may only ever run inside a sealed network namespace. This
// main() puts them there: unless it already runs inside scripts/sandbox, or
// only lists or explains tests, it runs itself again through scripts/sandbox,
// once for each sandbox layout the selected tests need, with a filter naming
// exactly those tests.
//
// When the sandbox cannot be made (not root, no namespaces: it exits 77),
// the selected tests are run here in skip mode, so each one is reported as
// skipped with the sandbox's reason, and the process exits 77, which CTest
// is told to count as a skip. Under CI (CI=true) they fail instead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "e2e.h"

extern char** environ;

namespace {

// The sandbox layouts, tried in order; a test runs in the first whose
// pattern matches its full name. The patterns use the --gtest_filter syntax.
struct Layout {
    const char* tests;
    std::vector<std::string> sandbox_options;
};

std::vector<Layout> layouts() {
    const std::string host = NETPROBE_E2E_HOST;
    return {
        // No network at all: not even loopback, and the host does not resolve.
        {"Offline/*", {"--no-lo"}},
        // The host has an IPv6 and an IPv4 address, IPv6 first.
        {"DualStack/*", {"--host", host + "=::1", "--host", host + "=127.0.0.1"}},
        // The same, with an IPv6 address that no earlier line names, and the
        // IPv4 address that localhost's line names already.
        {"HostsOrder/*", {"--host", host + "=2001:db8::1", "--host", host + "=127.0.0.1"}},
        // The host is not in /etc/hosts: the tests' own name servers answer.
        {"Dns/*", {}},
        {"*", {"--host", host + "=127.0.0.1"}},
    };
}

// gtest's own '*' and '?' wildcards.
bool glob(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) return name.empty();
    if (pattern[0] == '*') return glob(pattern.substr(1), name) || (!name.empty() && glob(pattern, name.substr(1)));
    return !name.empty() && (pattern[0] == '?' || pattern[0] == name[0]) && glob(pattern.substr(1), name.substr(1));
}

bool any_glob(std::string_view patterns, std::string_view name) {
    while (true) {
        std::size_t colon = patterns.find(':');
        if (glob(patterns.substr(0, colon), name)) return true;
        if (colon == std::string_view::npos) return false;
        patterns.remove_prefix(colon + 1);
    }
}

// A --gtest_filter value: positive patterns, then optionally '-' and
// negative ones. An empty positive part means every test.
bool filter_matches(std::string_view filter, std::string_view name) {
    std::size_t dash = filter.find('-');
    std::string_view positive = filter.substr(0, dash);
    std::string_view negative = dash == std::string_view::npos ? std::string_view{} : filter.substr(dash + 1);
    if (!positive.empty() && !any_glob(positive, name)) return false;
    return negative.empty() || !any_glob(negative, name);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Runs scripts/sandbox; its standard error is passed on as it comes and its
// last line kept, for the reason of a skip.
int run_sandbox(const std::vector<std::string>& args, std::string& last_err_line) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        std::perror("e2e: pipe2");
        return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        std::fprintf(stderr, "e2e: cannot run %s: %s\n", argv[0], std::strerror(rc));
        return 1;
    }
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        (void)!::write(2, buf, static_cast<std::size_t>(n));
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1))
            if (eol > 0) last_err_line = pending.substr(0, eol);
    }
    if (!pending.empty()) last_err_line = pending;
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string self_path() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> original(argv, argv + argc);
    testing::InitGoogleTest(&argc, argv);

    const char* inside = std::getenv("NETPROBE_SANDBOX");
    bool run_here = (inside != nullptr && std::string(inside) == "1") || std::getenv(e2e::kSkipReasonVar) != nullptr;
    for (const auto& a : original) {
        if (starts_with(a, "--gtest_list_tests") || a == "--help" || a == "-h" || a == "-?" || a == "/?" ||
            starts_with(a, "--gtest_help"))
            run_here = true;
    }
    if (run_here) return RUN_ALL_TESTS();

    // The selected tests, by layout.
    const std::vector<Layout> all_layouts = layouts();
    std::vector<std::vector<std::string>> selected(all_layouts.size());
    const std::string filter = GTEST_FLAG_GET(filter);
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const std::string name = std::string(suite.name()) + "." + suite.GetTestInfo(j)->name();
            if (!filter_matches(filter, name)) continue;
            for (std::size_t k = 0; k < all_layouts.size(); ++k) {
                if (any_glob(all_layouts[k].tests, name)) {
                    selected[k].push_back(name);
                    break;
                }
            }
        }
    }

    std::vector<std::string> passed_on;  // every argument but the filter
    for (std::size_t i = 1; i < original.size(); ++i)
        if (!starts_with(original[i], "--gtest_filter")) passed_on.push_back(original[i]);

    const std::string self = self_path();
    int result = 0;
    bool ran_any = false;
    std::vector<std::string> skipped;
    std::string skip_reason;
    for (std::size_t k = 0; k < all_layouts.size(); ++k) {
        if (selected[k].empty()) continue;
        ran_any = true;
        std::string names;
        for (const auto& n : selected[k]) names += (names.empty() ? "" : ":") + n;
        std::vector<std::string> args{NETPROBE_SANDBOX_SCRIPT};
        args.insert(args.end(), all_layouts[k].sandbox_options.begin(), all_layouts[k].sandbox_options.end());
        args.push_back("--");
        args.push_back(self);
        args.insert(args.end(), passed_on.begin(), passed_on.end());
        args.push_back("--gtest_filter=" + names);
        std::fflush(stdout);
        std::string last_line;
        int rc = run_sandbox(args, last_line);
        if (rc == 77) {
            skipped.insert(skipped.end(), selected[k].begin(), selected[k].end());
            skip_reason = last_line.empty() ? "scripts/sandbox cannot run here" : last_line;
        } else if (rc != 0) {
            result = 1;
        }
    }
    if (!ran_any) return RUN_ALL_TESTS();  // nothing selected: gtest says so
    if (!skipped.empty()) {
        std::string names;
        for (const auto& n : skipped) names += (names.empty() ? "" : ":") + n;
        GTEST_FLAG_SET(filter, names);
        ::setenv(e2e::kSkipReasonVar, skip_reason.c_str(), 1);
        if (RUN_ALL_TESTS() != 0) result = 1;
        if (result == 0 && !e2e::must_run()) result = 77;
    }
    return result;
}
