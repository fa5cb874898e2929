// SPDX-License-Identifier: MIT
// The seccomp filter confine() builds for this machine's architecture, read
// as libseccomp's pseudo filter code instead of loaded. System calls differ
// between architectures (arm64 has no fork or vfork, and numbers every call
// differently), and a rule libseccomp refuses leaves the probe with no
// filter at all. Where a filter cannot be loaded, as under qemu-user, which
// refuses seccomp so that a program cannot forbid the emulator's own calls,
// this is the only check of the arm64 filter there is.
//
// The test links with -Wl,--wrap for two libseccomp calls that ask the
// kernel: seccomp_attr_set() (thread synchronisation, which libseccomp first
// checks the kernel for) is passed through but for that flag, which is taken
// as supported, and seccomp_load() hands the filter to the test instead of
// the kernel.
#include "confine.h"

#include <seccomp.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "arch.h"

namespace {

// Where the wrapped seccomp_load() writes the filter's pseudo filter code.
int pfc_fd = -1;

}  // namespace

extern "C" {
int __real_seccomp_attr_set(scmp_filter_ctx ctx, enum scmp_filter_attr attr, uint32_t value);

int __wrap_seccomp_attr_set(scmp_filter_ctx ctx, enum scmp_filter_attr attr, uint32_t value) {
    if (attr == SCMP_FLTATR_CTL_TSYNC) return 0;
    return __real_seccomp_attr_set(ctx, attr, value);
}

int __wrap_seccomp_load(const scmp_filter_ctx ctx) {
    return pfc_fd >= 0 && seccomp_export_pfc(ctx, pfc_fd) == 0 ? 0 : -ECANCELED;
}
}

namespace {

// The filter confine() builds, as pseudo filter code, and what confine()
// reported. Runs in a child: confine() sets no_new_privs and Landlock for
// good.
struct Built {
    std::string pfc;
    bool seccomp = false;
};

Built build_filter() {
    Built b;
    pfc_fd = memfd_create("netprobe-filter", MFD_CLOEXEC);
    if (pfc_fd < 0) return b;
    const pid_t pid = fork();
    if (pid == 0) _exit(netprobe::confine().seccomp ? 0 : 1);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    b.seccomp = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = pread(pfc_fd, buf, sizeof buf, at);
        if (n <= 0) break;
        b.pfc.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    close(pfc_fd);
    pfc_fd = -1;
    return b;
}

// Each call the filter has rules for, with the actions of its rules:
// "ERRNO(1)" and the like.
std::map<std::string, std::set<std::string>> rules_of(const std::string& pfc) {
    std::map<std::string, std::set<std::string>> rules;
    std::istringstream in(pfc);
    std::string call;
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        line.erase(0, first);
        if (line.rfind("# filter for syscall \"", 0) == 0) {
            call = line.substr(22, line.find('"', 22) - 22);
        } else if (line.rfind("# ", 0) == 0) {
            call.clear();  // the default action, or the end of an architecture
        } else if (!call.empty() && line.rfind("action ", 0) == 0) {
            rules[call].insert(line.substr(7, line.find(';') - 7));
        }
    }
    return rules;
}

std::string errno_action(int err) { return "ERRNO(" + std::to_string(err) + ")"; }

class Filter : public testing::Test {
protected:
    static void SetUpTestSuite() { built_ = build_filter(); }
    static Built built_;
};
Built Filter::built_;

TEST_F(Filter, IsBuiltWholeForThisArchitectureAlone) {
    EXPECT_TRUE(built_.seccomp) << "confine() built no filter: libseccomp refused a rule on this architecture";
    const std::string arch = "# filter for arch ";
    const std::size_t at = built_.pfc.find(arch);
    ASSERT_NE(at, std::string::npos) << built_.pfc;
    EXPECT_EQ(built_.pfc.find(arch, at + 1), std::string::npos) << "more than one architecture: " << built_.pfc;
    const std::string native = std::string("(").append(std::to_string(seccomp_arch_native())).append(")");
    EXPECT_EQ(built_.pfc.compare(built_.pfc.find(' ', at + arch.size()) + 1, native.size(), native), 0)
        << "not this machine's architecture " << native << ": " << built_.pfc;
}

using nptest::socketsThroughSocketcall;

// Whether this architecture lacks the call: libseccomp resolves it to
// __NR_SCMP_ERROR or to a pseudo number from -10000 down. Calls it also
// reaches through socketcall(2) (listen on s390x and ppc64) resolve to
// pseudo numbers above that, and are there.
bool lacks(const char* call) {
    const int nr = seccomp_syscall_resolve_name(call);
    return nr == __NR_SCMP_ERROR || nr <= -10000;
}

// Calls of each kind the filter denies, and the error each fails with. A
// call this architecture lacks has no rule; one it has must have one, but
// for socket where the families cannot be told.
struct Denial {
    const char* call;
    int err;
};
void PrintTo(const Denial& d, std::ostream* os) { *os << d.call; }

class Denies : public Filter, public testing::WithParamInterface<Denial> {};

TEST_P(Denies, WhereTheArchitectureHasTheCall) {
    const Denial& d = GetParam();
    const auto rules = rules_of(built_.pfc);
    const auto found = rules.find(d.call);
    if (lacks(d.call) || (socketsThroughSocketcall && std::string(d.call) == "socket")) {
        EXPECT_EQ(found, rules.end()) << d.call << " has a rule, where there should be none: " << built_.pfc;
        return;
    }
    ASSERT_NE(found, rules.end()) << "no rule for " << d.call << " in " << built_.pfc;
    EXPECT_EQ(found->second, std::set<std::string>{errno_action(d.err)});
}

INSTANTIATE_TEST_SUITE_P(Table, Denies,
                         testing::Values(Denial{"execve", EPERM}, Denial{"execveat", EPERM}, Denial{"fork", EPERM},
                                         Denial{"vfork", EPERM}, Denial{"clone", EPERM}, Denial{"clone3", ENOSYS},
                                         Denial{"ptrace", EPERM}, Denial{"mount", EPERM}, Denial{"unshare", EPERM},
                                         Denial{"bpf", EPERM}, Denial{"listen", EPERM}, Denial{"io_uring_setup", EPERM},
                                         Denial{"socket", EPERM}),
                         [](const auto& info) { return std::string(info.param.call); });

// The calls the probe lives on have no rule at all: new threads (clone with
// CLONE_THREAD) and the sockets it uses are told apart by their arguments.
TEST_F(Filter, LeavesTheProbesOwnCallsAlone) {
    const auto rules = rules_of(built_.pfc);
    for (const char* call : {"read", "write", "openat", "connect", "sendto", "recvfrom", "ppoll", "futex", "mmap"})
        EXPECT_EQ(rules.count(call), 0U) << call;
}

// Where glibc's socket() is socketcall(SYS_SOCKET), no rule may touch that,
// or no socket could be made at all; listen() must fail however it is
// reached. Where socketcall exists beside the direct calls, the filter's
// rules for it are read from its block of the pseudo filter code.
TEST_F(Filter, LeavesGlibcsWayToASocketOpen) {
    const std::string head = "# filter for syscall \"socketcall\"";
    const std::size_t at = built_.pfc.find(head);
    if (lacks("socketcall")) {
        EXPECT_EQ(at, std::string::npos) << built_.pfc;
        return;
    }
    ASSERT_NE(at, std::string::npos) << "listen through socketcall has no rule: " << built_.pfc;
    const std::string block = built_.pfc.substr(at, built_.pfc.find("# ", at + head.size()) - at);
    EXPECT_NE(block.find("$a0.lo32 == 4)"), std::string::npos) << "listen (SYS_LISTEN 4) passes: " << block;
    if (socketsThroughSocketcall) {
        EXPECT_EQ(block.find("$a0.lo32 == 1)"), std::string::npos) << "socket (SYS_SOCKET 1) has a rule: " << block;
    }
}

// arm64 makes processes with clone alone: fork and vfork are not calls
// there, so the clone rule is what denies them.
TEST(Arm64, HasNoForkOrVfork) {
    EXPECT_LT(seccomp_syscall_resolve_name_arch(SCMP_ARCH_AARCH64, "fork"), 0);
    EXPECT_LT(seccomp_syscall_resolve_name_arch(SCMP_ARCH_AARCH64, "vfork"), 0);
    EXPECT_GE(seccomp_syscall_resolve_name_arch(SCMP_ARCH_AARCH64, "clone"), 0);
}

}  // namespace
