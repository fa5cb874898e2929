// SPDX-License-Identifier: MIT
// The seccomp filter confine() builds for this machine's architecture, read
// as libseccomp's pseudo filter code instead of loaded. System calls differ
// between architectures (arm64 has no fork or vfork, and numbers every call
// differently), and a rule libseccomp refuses leaves the probe with no
// filter at all. Where a filter cannot be loaded, as under qemu-user, which
// refuses seccomp so that a program cannot forbid the emulator's own calls,
// this is the only check of the arm64 filter there is.
//
// The filter is also read as the BPF program the kernel would run, and run
// here on calls made up for the purpose: calls through another ABI of the
// machine (i386 and x32 on x86-64) are judged so even where the kernel has
// no such entry to make them through, and under qemu-user.
//
// The test links with -Wl,--wrap for two libseccomp calls that ask the
// kernel: seccomp_attr_set() (thread synchronisation, which libseccomp first
// checks the kernel for) is passed through but for that flag, which is taken
// as supported, and seccomp_load() hands the filter to the test instead of
// the kernel.
#include "confine.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "arch.h"
#include "fd.h"

namespace {

// Where the wrapped seccomp_load() writes the filter's pseudo filter code,
// and its BPF program.
int pfc_fd = -1;
int bpf_fd = -1;

}  // namespace

extern "C" {
int __real_seccomp_attr_set(scmp_filter_ctx ctx, enum scmp_filter_attr attr, uint32_t value);

int __wrap_seccomp_attr_set(scmp_filter_ctx ctx, enum scmp_filter_attr attr, uint32_t value) {
    if (attr == SCMP_FLTATR_CTL_TSYNC) return 0;
    return __real_seccomp_attr_set(ctx, attr, value);
}

int __wrap_seccomp_load(const scmp_filter_ctx ctx) {
    const bool exported =
        pfc_fd >= 0 && seccomp_export_pfc(ctx, pfc_fd) == 0 && bpf_fd >= 0 && seccomp_export_bpf(ctx, bpf_fd) == 0;
    return exported ? 0 : -ECANCELED;
}
}

namespace {

// The filter confine() builds, as pseudo filter code and as BPF, and what
// confine() reported. Runs in a child: confine() sets no_new_privs and
// Landlock for good.
struct Built {
    std::string pfc;
    std::string bpf;
    bool seccomp = false;
};

std::string read_memfd(int fd) {
    std::string s;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0) return s;
        s.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

Built build_filter() {
    Built b;
    const nptest::Fd pfc(memfd_create("netprobe-filter", MFD_CLOEXEC));
    const nptest::Fd bpf(memfd_create("netprobe-filter-bpf", MFD_CLOEXEC));
    if (pfc.get() < 0 || bpf.get() < 0) return b;
    pfc_fd = pfc.get();
    bpf_fd = bpf.get();
    const pid_t pid = fork();
    if (pid == 0) _exit(netprobe::confine().seccomp ? 0 : 1);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    b.seccomp = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    b.pfc = read_memfd(pfc.get());
    b.bpf = read_memfd(bpf.get());
    pfc_fd = bpf_fd = -1;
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

// ---------------------------------------------------------------------------
// The filter as the kernel runs it: its BPF program, run here on calls made
// up for the purpose.

// What the classic BPF program `bpf` (struct sock_filter, as
// seccomp_export_bpf() writes it) returns for the call `data`; nothing when
// it reads outside the call's data, runs off its end, or has an instruction
// that a seccomp filter may not.
std::optional<std::uint32_t> run_bpf(const std::string& bpf, const seccomp_data& data) {
    if (bpf.empty() || bpf.size() % sizeof(sock_filter) != 0) return std::nullopt;
    std::vector<sock_filter> prog(bpf.size() / sizeof(sock_filter));
    std::memcpy(prog.data(), bpf.data(), bpf.size());
    std::uint32_t a = 0;
    std::uint32_t x = 0;
    std::uint32_t mem[BPF_MEMWORDS] = {};
    for (std::size_t pc = 0; pc < prog.size(); ++pc) {
        const sock_filter& in = prog[pc];
        const std::uint32_t k = in.k;
        const std::uint32_t src = BPF_SRC(in.code) == BPF_X ? x : k;
        switch (in.code) {
            case BPF_LD | BPF_W | BPF_ABS:
                if (k % 4 != 0 || k > sizeof data - 4) return std::nullopt;
                std::memcpy(&a, reinterpret_cast<const char*>(&data) + k, 4);
                continue;
            case BPF_LD | BPF_IMM:
                a = k;
                continue;
            case BPF_LDX | BPF_IMM:
                x = k;
                continue;
            case BPF_LD | BPF_MEM:
            case BPF_LDX | BPF_MEM:
            case BPF_ST:
            case BPF_STX:
                if (k >= BPF_MEMWORDS) return std::nullopt;
                if (in.code == (BPF_LD | BPF_MEM)) a = mem[k];
                if (in.code == (BPF_LDX | BPF_MEM)) x = mem[k];
                if (in.code == BPF_ST) mem[k] = a;
                if (in.code == BPF_STX) mem[k] = x;
                continue;
            case BPF_MISC | BPF_TAX:
                x = a;
                continue;
            case BPF_MISC | BPF_TXA:
                a = x;
                continue;
            case BPF_RET | BPF_K:
                return k;
            case BPF_RET | BPF_A:
                return a;
            case BPF_JMP | BPF_JA:
                pc += k;
                continue;
            default:
                break;
        }
        if (BPF_CLASS(in.code) == BPF_ALU) {
            switch (BPF_OP(in.code)) {
                case BPF_AND:
                    a &= src;
                    continue;
                case BPF_OR:
                    a |= src;
                    continue;
                case BPF_ADD:
                    a += src;
                    continue;
                case BPF_SUB:
                    a -= src;
                    continue;
                case BPF_LSH:
                    a = src < 32 ? a << src : 0;
                    continue;
                case BPF_RSH:
                    a = src < 32 ? a >> src : 0;
                    continue;
                case BPF_NEG:
                    a = 0U - a;
                    continue;
                default:
                    return std::nullopt;
            }
        }
        if (BPF_CLASS(in.code) != BPF_JMP) return std::nullopt;
        bool taken = false;
        switch (BPF_OP(in.code)) {
            case BPF_JEQ:
                taken = a == src;
                break;
            case BPF_JGT:
                taken = a > src;
                break;
            case BPF_JGE:
                taken = a >= src;
                break;
            case BPF_JSET:
                taken = (a & src) != 0;
                break;
            default:
                return std::nullopt;
        }
        pc += taken ? in.jt : in.jf;
    }
    return std::nullopt;
}

// A filter's return value in words: "allow", "errno EPERM", "kill" (the
// thread or the process), or the number.
std::string decision(std::uint32_t ret) {
    const std::uint32_t action = ret & SECCOMP_RET_ACTION_FULL;
    if (action == SECCOMP_RET_ALLOW) return "allow";
    if (action == SECCOMP_RET_KILL_THREAD || action == SECCOMP_RET_KILL_PROCESS) return "kill";
    if (action == SECCOMP_RET_ERRNO) {
        const char* name = strerrorname_np(static_cast<int>(ret & SECCOMP_RET_DATA));
        return std::string("errno ") + (name != nullptr ? name : std::to_string(ret & SECCOMP_RET_DATA));
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", ret);
    return hex;
}

// A call as the kernel hands it to the filter, and what the filter must
// decide. `arch` 0 is this machine's own.
struct MadeCall {
    const char* name;
    std::uint32_t arch;
    int nr;
    const char* want;
    std::uint64_t clone_flags = 0;  // clone's flags, for a call of clone
};

// Where clone(2) takes its flags: first, but on s390, which swaps its first
// two arguments.
#ifdef __s390__
constexpr int cloneFlagsArg = 1;
#else
constexpr int cloneFlagsArg = 0;
#endif
void PrintTo(const MadeCall& c, std::ostream* os) { *os << c.name; }

// The ABIs of this machine's architecture that a process of its own may
// still enter, besides its own, by their AUDIT_ARCH_ value as the filter
// sees it: i386 (int 0x80) and x32 (x86-64's numbers with bit 30) on
// x86-64. Every other architecture's calls, arm32's on arm64 among them,
// can only come from a program built for it, through exec; they are killed
// all the same, as the table's row of an architecture that no build of
// netprobe is for shows.
std::vector<MadeCall> made_calls() {
    std::vector<MadeCall> calls = {
        {"own_getpid", 0, SYS_getpid, "allow"},
        {"own_execve", 0, SYS_execve, "errno EPERM"},
        {"mips_getpid", AUDIT_ARCH_MIPS, 4020, "kill"},
    };
#if defined(__x86_64__) && !defined(__ILP32__)
    calls.push_back({"i386_int80_getpid", AUDIT_ARCH_I386, 20, "kill"});
    calls.push_back({"i386_int80_execve", AUDIT_ARCH_I386, 11, "kill"});
    calls.push_back({"x32_getpid", AUDIT_ARCH_X86_64, static_cast<int>(0x40000000 | SYS_getpid), "kill"});
#endif
#ifdef __aarch64__
    calls.push_back({"arm32_getpid", AUDIT_ARCH_ARM, 20, "kill"});
#endif
    // clone: a thread, as pthread_create makes it, passes; a process, or a
    // thread in any namespace of its own, fails.
    constexpr std::uint64_t thread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SYSVSEM | CLONE_SIGHAND | CLONE_THREAD |
                                     CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    calls.push_back({"own_clone_thread", 0, SYS_clone, "allow", thread});
    calls.push_back({"own_clone_process", 0, SYS_clone, "errno EPERM", SIGCHLD});
    const std::pair<const char*, std::uint64_t> namespaces[] = {
        {"own_clone_thread_newns", CLONE_NEWNS},     {"own_clone_thread_newcgroup", CLONE_NEWCGROUP},
        {"own_clone_thread_newuts", CLONE_NEWUTS},   {"own_clone_thread_newipc", CLONE_NEWIPC},
        {"own_clone_thread_newuser", CLONE_NEWUSER}, {"own_clone_thread_newpid", CLONE_NEWPID},
        {"own_clone_thread_newnet", CLONE_NEWNET}};
    for (const auto& [name, flag] : namespaces) calls.push_back({name, 0, SYS_clone, "errno EPERM", thread | flag});
    return calls;
}

class Decides : public Filter, public testing::WithParamInterface<MadeCall> {};

// Calls through another ABI of the machine would pass the rules by other
// numbers: the filter kills the thread that makes one, whether or not this
// kernel has that ABI's entry (confine_test's OtherAbi makes the calls where
// it has).
TEST_P(Decides, AsTheKernelWouldRunIt) {
    const MadeCall& c = GetParam();
    seccomp_data data{};
    data.nr = c.nr;
    data.arch = c.arch != 0 ? c.arch : seccomp_arch_native();
    data.args[cloneFlagsArg] = c.clone_flags;
    const std::optional<std::uint32_t> ret = run_bpf(built_.bpf, data);
    ASSERT_TRUE(ret) << "the program (" << built_.bpf.size() << " bytes) ends nowhere for this call";
    EXPECT_EQ(decision(*ret), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, Decides, testing::ValuesIn(made_calls()),
                         [](const auto& info) { return std::string(info.param.name); });

// arm64 makes processes with clone alone: fork and vfork are not calls
// there, so the clone rule is what denies them.
TEST(Arm64, HasNoForkOrVfork) {
    EXPECT_LT(seccomp_syscall_resolve_name_arch(SCMP_ARCH_AARCH64, "fork"), 0);
    EXPECT_LT(seccomp_syscall_resolve_name_arch(SCMP_ARCH_AARCH64, "vfork"), 0);
    EXPECT_GE(seccomp_syscall_resolve_name_arch(SCMP_ARCH_AARCH64, "clone"), 0);
}

}  // namespace
