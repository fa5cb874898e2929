// SPDX-License-Identifier: MIT
// measure PROGRAM [ARG]...
//
// Runs PROGRAM as its only child, with this process's standard streams and
// environment, waits for it and writes "<wait status> <ru_maxrss KiB>
// <seconds>\n" to file descriptor 3, which the caller must provide.
//
// Why a process of its own: a child's ru_maxrss also counts the memory of
// the address space it had before its exec, which for a child of the test
// process (spawned with vfork, or forked) is the test process's own, far
// larger than the program's. This small program, freshly exec'd, is the
// parent the program needs for its figure to be its own.
//
// The child dies with this process (PR_SET_PDEATHSIG), and both sit in the
// process group the caller chose, so the caller can end them together.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

extern char** environ;

int main(int argc, char** argv) {
    constexpr int report_fd = 3;
    if (argc < 2 || ::fcntl(report_fd, F_SETFD, FD_CLOEXEC) != 0) return 2;
    const pid_t parent = ::getpid();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::execve(argv[1], argv + 1, environ);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 2;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char line[128];
    int n = std::snprintf(line, sizeof line, "%d %ld %.3f\n", status, usage.ru_maxrss, seconds);
    return ::write(report_fd, line, static_cast<std::size_t>(n)) == n ? 0 : 2;
}
