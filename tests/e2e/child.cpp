// SPDX-License-Identifier: MIT
#include "child.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fd.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Output past this much is dropped: the program under test prints at most
// one short line, and a flood must not take the harness's memory with it.
constexpr std::size_t kMaxCapture = 1 << 20;

using nptest::Fd;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::vector<char*> c_strings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Reads what is there; false once the pipe has reached its end.
bool drain(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            const std::size_t room = kMaxCapture > into.size() ? kMaxCapture - into.size() : 0;
            into.append(buf, std::min(static_cast<std::size_t>(n), room));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   std::chrono::milliseconds limit, Output output, const std::string& input) {
    ChildRun run;
    // Orphans of the measuring process come to this one, to be reaped here.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    int fds[2];
    Fd pipes[3][2];  // standard output, standard error, measure's report
    for (auto& p : pipes) {
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            run.error = errno_text("pipe2");
            return run;
        }
        p[0].reset(fds[0]);
        p[1].reset(fds[1]);
        // The child's ends block, as a terminal or a plain pipe would.
        ::fcntl(p[1].get(), F_SETFL, 0);
    }

    const bool reader_gone = output == Output::reader_gone;
    if (reader_gone) pipes[0][0].reset();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipes[0][1].get(), 1);
    posix_spawn_file_actions_adddup2(&actions, pipes[1][1].get(), 2);
    posix_spawn_file_actions_adddup2(&actions, pipes[2][1].get(), 3);

    // Whatever this process blocks or ignores, the child starts as a fresh
    // process would, in a process group of its own that a timeout ends whole.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> measured{NETPROBE_E2E_MEASURE};
    measured.insert(measured.end(), argv.begin(), argv.end());
    std::vector<char*> args = c_strings(measured);
    std::vector<char*> envp = c_strings(env);
    pid_t pid = -1;
    const auto start = Clock::now();
    int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (auto& p : pipes) p[1].reset();
    if (rc != 0) {
        run.error = std::string("posix_spawn ") + args[0] + ": " + std::strerror(rc);
        return run;
    }
    run.started = true;

    // The pidfd turns readable when the measuring process ends; the pipes may
    // still hold the last words then, and are read to their end.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.get() < 0) {
        run.error = errno_text("pidfd_open");
        ::kill(-pid, SIGKILL);
    }
    const auto deadline = start + limit;
    std::string report;
    std::string* into[3] = {&run.out, &run.err, &report};
    bool open[3] = {!reader_gone, true, true};
    bool ended = pidfd.get() < 0;
    while (!ended || open[0] || open[1] || open[2]) {
        pollfd p[4];
        for (int i = 0; i < 3; ++i) p[i] = {open[i] ? pipes[i][0].get() : -1, POLLIN, 0};
        p[3] = {ended ? -1 : pidfd.get(), POLLIN, 0};
        // Once it has ended the pipes close at once, unless something it
        // started holds them: that is not waited for long.
        int wait_ms = 1000;
        if (run.timed_out) {
            wait_ms = -1;  // SIGKILL was sent; the end comes
        } else if (!ended) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait_ms = static_cast<int>(std::max<long long>(0, left));
        }
        int n = ::poll(p, 4, wait_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            run.error = errno_text("poll");
            ::kill(-pid, SIGKILL);
            break;
        }
        if (n == 0 && ended) {
            run.error = "its output stayed open after it ended";
            break;
        }
        if (n == 0) {
            run.timed_out = true;
            ::kill(-pid, SIGKILL);
            continue;
        }
        for (int i = 0; i < 3; ++i)
            if (open[i] && p[i].revents != 0) open[i] = drain(pipes[i][0].get(), *into[i]);
        if (!ended && p[3].revents != 0) ended = true;
    }

    int measure_status = 0;
    while (::waitpid(pid, &measure_status, 0) < 0 && errno == EINTR) {
    }
    // The program itself, if the measuring process was killed before it.
    ::kill(-pid, SIGKILL);
    while (::waitpid(-pid, nullptr, 0) > 0 || errno == EINTR) {
    }

    int status = 0;
    if (std::sscanf(report.c_str(), "%d %ld %lf", &status, &run.max_rss_kib, &run.seconds) != 3) {
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!run.timed_out && run.error.empty())
            run.error = "no report from " + measured[0] + " (wait status " + std::to_string(measure_status) + ")";
        return run;
    }
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.term_signal = WTERMSIG(status);
    return run;
}

std::string sandbox_problem() {
    const char* flag = std::getenv("NETPROBE_SANDBOX");
    if (flag == nullptr || std::string(flag) != "1")
        return "not running inside scripts/sandbox (NETPROBE_SANDBOX unset)";
    // With no interface but loopback, no packet can leave the machine.
    struct if_nameindex* names = ::if_nameindex();
    if (names == nullptr) return errno_text("if_nameindex");
    std::string problem;
    for (auto* i = names; i->if_index != 0; ++i) {
        if (std::strcmp(i->if_name, "lo") != 0) {
            problem = std::string("network interface ") + i->if_name + " is present";
            break;
        }
    }
    ::if_freenameindex(names);
    if (!problem.empty()) return problem;
    // And the namespace is not the one this process was started from: the
    // sandbox's shell, which execs into this process, is the parent.
    struct stat self {};
    struct stat parent {};
    const std::string parent_ns = "/proc/" + std::to_string(::getppid()) + "/ns/net";
    if (::stat("/proc/self/ns/net", &self) == 0 && ::stat(parent_ns.c_str(), &parent) == 0 &&
        self.st_ino == parent.st_ino && self.st_dev == parent.st_dev)
        return "this is the network namespace of the parent process";
    return "";
}

int thread_count() {
    DIR* d = ::opendir("/proc/self/task");
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

int thread_count_settled(int expected, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int n = thread_count();
    while (n > expected && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = thread_count();
    }
    return n;
}

}  // namespace e2e
