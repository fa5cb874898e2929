// SPDX-License-Identifier: MIT
// The probe's confinement, seen from inside. Every check runs in a forked
// child that confined itself and reports back through a pipe: what the probe
// never does must fail with the error of the layer that denies it, and what
// it needs, a whole probe run included, must still work.
#include "confine.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/netlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arch.h"
#include "fd.h"
#include "host.h"
#include "pki.h"
#include "probe.h"
#include "test_server.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using netprobe::Confinement;

using nptest::Fd;
using nptest::write_all;

struct Pipe {
    Fd read, write;
};

Pipe make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    return {Fd(fds[0]), Fd(fds[1])};
}

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            s.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return s;
        }
    }
}

std::string errno_name(int err) {
    const char* name = strerrorname_np(err);
    return name != nullptr ? name : "errno " + std::to_string(err);
}

// "" when the call that returned `rc` failed with `want`; else what it did.
std::string failed_with(long rc, int want) {
    const int err = errno;
    if (rc == -1 && err == want) return "";
    if (rc == -1) return "failed with " + errno_name(err) + " instead of " + errno_name(want);
    return "succeeded (" + std::to_string(rc) + ") instead of failing with " + errno_name(want);
}

// "" when the call that returned `rc` succeeded; else its error.
std::string succeeded(long rc) {
    const int err = errno;
    return rc >= 0 ? "" : "failed with " + errno_name(err);
}

// How a child ended, from its wait status.
std::string describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by ") + sigabbrev_np(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// Runs `body` in a forked child and gives back what it returned, or why it
// returned nothing. The child ends with _exit: no atexit handler and no
// LeakSanitizer exit-time check (which needs ptrace and a new process, both
// denied once confined) may run in it. `parent`, if given, runs in the parent
// once the child is forked, and what it returns ("" when all is well) is
// reported with the child's verdict: threads the test needs (servers) start
// there, since a fork while another thread holds a lock, the sanitizers'
// allocator's among them, leaves the child waiting for it for ever.
std::string in_child(const std::function<std::string()>& body, const std::function<std::string()>& parent = nullptr) {
    Pipe report = make_pipe();
    const pid_t pid = fork();
    if (pid < 0) return "fork: " + errno_name(errno);
    if (pid == 0) {
        report.read.reset();
        alarm(60);  // a check that hangs ends its child, not the test run
        std::string found;
        try {
            found = body();
        } catch (const std::exception& e) {
            found = std::string("threw: ") + e.what();
        } catch (...) {
            found = "threw";
        }
        _exit(write_all(report.write.get(), found) ? 0 : 1);
    }
    report.write.reset();
    const std::string failed = parent ? parent() : "";
    const std::string found = read_all(report.read.get());
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!failed.empty()) return "in the parent: " + failed + "; the child said: " + found;
    if (found.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return found + " [child: " + describe(status) + "]";
    return found;
}

// A child's verdict: "ok" when its check held, else what went wrong.
std::string verdict(const std::string& found) { return found.empty() ? "ok" : found; }

// Runs `check` in a child that confined itself first. "ok" when the check
// held, else what went wrong.
std::string confined(const std::function<std::string()>& check) {
    return in_child([&] {
        netprobe::confine();
        return verdict(check());
    });
}

// What this kernel offers, asked directly: the oracle for what confine()
// must report.
int kernel_landlock_abi() {
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<int>(abi) : 0;
}
bool kernel_has_seccomp() { return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0; }

// What confine() puts in force here, learnt once from a child.
Confinement what_applies() {
    static const Confinement applied = [] {
        std::istringstream in(in_child([] {
            const Confinement c = netprobe::confine();
            return std::to_string(c.landlock_abi) + " " + std::to_string(static_cast<int>(c.seccomp));
        }));
        Confinement c;
        int seccomp = 0;
        in >> c.landlock_abi >> seccomp;
        c.seccomp = seccomp == 1;
        return c;
    }();
    return applied;
}

// Why the running test cannot check a row that needs Landlock ABI
// `landlock_abi` (0: a seccomp row) on this kernel; "" when it can.
std::string missing(int landlock_abi) {
    const Confinement have = what_applies();
    if (landlock_abi == 0) return have.seccomp ? "" : "seccomp filters are not in force on this kernel: row skipped";
    if (have.landlock_abi >= landlock_abi) return "";
    return nptest::host_lacks("Landlock ABI", "the row needs " + std::to_string(landlock_abi) + ", this kernel has " +
                                                  std::to_string(have.landlock_abi));
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the checks work on, made by the parent before each child forks.
struct Env {
    std::string dir;         // holds `file` and the empty directory "empty"
    std::string file;        // an existing file that reads "hello"
    std::string none;        // a path in `dir` where nothing is
    int listen_port = 0;     // a TCP listener on 127.0.0.1
    sockaddr_un abstract{};  // a UNIX listener's abstract address
};

class Confined : public testing::Test {
protected:
    void SetUp() override {
        env.dir = tmp.path();
        env.file = env.dir + "/file";
        env.none = env.dir + "/none";
        std::ofstream(env.file) << "hello";
        ASSERT_EQ(mkdir((env.dir + "/empty").c_str(), 0700), 0);

        listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
        ASSERT_EQ(listen(listener.get(), 8), 0);
        ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
        env.listen_port = ntohs(a.sin_port);

        unix_listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        env.abstract.sun_family = AF_UNIX;
        const std::string name = "netprobe-confine-test-" + std::to_string(getpid());
        std::memcpy(env.abstract.sun_path + 1, name.data(), name.size());
        ASSERT_EQ(bind(unix_listener.get(), reinterpret_cast<const sockaddr*>(&env.abstract), sizeof env.abstract), 0);
        ASSERT_EQ(listen(unix_listener.get(), 8), 0);
    }

    // Whatever a child tried, the directory is as the parent made it.
    void TearDown() override {
        EXPECT_EQ(read_file(env.file), "hello");
        std::vector<std::string> names;
        const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(env.dir.c_str()), closedir);
        ASSERT_TRUE(d);
        while (const dirent* e = readdir(d.get())) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"empty", "file"}));
    }

    nptest::TempDir tmp;
    Env env;
    Fd listener;
    Fd unix_listener;
};

// ---------------------------------------------------------------------------
// What confine() reports is what the kernel put in force.

TEST_F(Confined, ReportsWhatApplies) {
    const Confinement c = what_applies();
    EXPECT_EQ(c.landlock_abi, kernel_landlock_abi());
    EXPECT_EQ(c.seccomp, kernel_has_seccomp());
    // The kernel's own account, where the process can read it.
    EXPECT_EQ(confined([&] {
                  const std::string status = read_file("/proc/self/status");
                  std::string found;
                  if (status.find("\nNoNewPrivs:\t1\n") == std::string::npos) found += "no NoNewPrivs: 1; ";
                  if (c.seccomp && status.find("\nSeccomp:\t2\n") == std::string::npos) found += "no Seccomp: 2; ";
                  return found;
              }),
              "ok");
}

// A process without CAP_SYS_ADMIN, as any user's is, may restrict itself
// with Landlock only once no_new_privs is set: confine() sets it itself, and
// not only through the seccomp filter, which comes after Landlock.
TEST_F(Confined, AppliesWithoutCapabilities) {
    const Confinement want = what_applies();
    const auto shown = [](const Confinement& c) {
        return "Landlock ABI " + std::to_string(c.landlock_abi) + ", seccomp " + (c.seccomp ? "on" : "off");
    };
    EXPECT_EQ(in_child([&] {
                  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
                  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
                  if (syscall(SYS_capset, &head, none) != 0) return "capset: " + errno_name(errno);
                  return shown(netprobe::confine());
              }),
              shown(want));
}

// ---------------------------------------------------------------------------
// What the probe never does fails, with the error of the layer that denies it.

struct Denial {
    const char* name;
    int landlock_abi;  // the Landlock ABI the row needs; 0 for a seccomp row
    int err;           // the error the attempt must fail with
    long (*attempt)(const Env&);
};

class Denied : public Confined, public testing::WithParamInterface<Denial> {};

TEST_P(Denied, FailsWithItsError) {
    const Denial& d = GetParam();
    if (const std::string why = missing(d.landlock_abi); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(confined([&] { return failed_with(d.attempt(env), d.err); }), "ok");
}

long bind_tcp(const Env&) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback(0);
    return fd < 0 ? fd : bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// A terminal's request to a character device that is none: ENOTTY, unless
// Landlock refuses the device any request first.
long ioctl_device(const Env&) {
    const Fd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return -1;
    termios t{};
    return ioctl(fd.get(), TCGETS, &t);
}

long connect_abstract(const Env& e) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    return fd < 0 ? fd : connect(fd, reinterpret_cast<const sockaddr*>(&e.abstract), sizeof e.abstract);
}

long listen_tcp(const Env&) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    return fd < 0 ? fd : listen(fd, 1);
}

long exec_true(const Env&) {
    char name[] = "true";
    char* argv[] = {name, nullptr};
    return execve("/bin/true", argv, environ);
}

long execveat_true(const Env&) {
    char name[] = "true";
    char* argv[] = {name, nullptr};
    return syscall(SYS_execveat, AT_FDCWD, "/bin/true", argv, environ, 0);
}

// Each of these makes a process that ends at once should the call succeed.
long fork_process(const Env&) {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    return pid;
}

long vfork_process(const Env&) {
    const pid_t pid = vfork();
    if (pid == 0) _exit(0);
    return pid;
}

long clone3_process(const Env&) {
    struct {
        std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
    } args{};
    args.exit_signal = SIGCHLD;
    const long pid = syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) _exit(0);
    return pid;
}

// A thread with a user namespace of its own: the kernel alone refuses the
// combination (EINVAL), so nothing is made even without the filter.
long clone_thread_in_namespace(const Env&) {
    return syscall(SYS_clone, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_NEWUSER, 0, 0, 0, 0);
}

long process_vm(bool write) {
    char from = 'x';
    char to = 0;
    iovec local{&to, 1};
    iovec remote{&from, 1};
    if (write) return process_vm_writev(getpid(), &remote, 1, &local, 1, 0);
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
}

// A socket of `family`, passed in a full register.
long socket_of(unsigned long family) { return syscall(SYS_socket, family, SOCK_DGRAM, 0); }

#ifdef SYS_socketcall
// socketcall(2), where the architecture has it beside the direct calls
// (s390x, ppc64el): the socket calls by another number, their arguments in
// memory where no filter can read them.
long socketcall(long call, std::vector<unsigned long> args) { return syscall(SYS_socketcall, call, args.data()); }
#endif

// A bit of a register's high half, where registers have one (64-bit
// machines); 0 on 32-bit ones, where the family fills the register.
constexpr unsigned long highBit = sizeof(unsigned long) > 4 ? static_cast<unsigned long>(std::uint64_t{1} << 32) : 0;

// The seccomp rows' arguments keep the calls harmless without the filter, as
// root too: they fail (ENOENT, EBADF, EINVAL and the like) or change nothing.
const Denial denials[] = {
    // Landlock: the file system is read-only, no device takes a request, no
    // TCP port can be bound.
    Denial{"write_existing_file", 1, EACCES, [](const Env& e) -> long { return open(e.file.c_str(), O_WRONLY); }},
    Denial{"create_file", 1, EACCES,
           [](const Env& e) -> long { return open(e.none.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600); }},
    Denial{"make_directory", 1, EACCES, [](const Env& e) -> long { return mkdir(e.none.c_str(), 0700); }},
    Denial{"make_symlink", 1, EACCES, [](const Env& e) -> long { return symlink(e.file.c_str(), e.none.c_str()); }},
    Denial{"remove_file", 1, EACCES, [](const Env& e) -> long { return unlink(e.file.c_str()); }},
    Denial{"remove_directory", 1, EACCES, [](const Env& e) -> long { return rmdir((e.dir + "/empty").c_str()); }},
    Denial{"rename_file", 1, EACCES, [](const Env& e) -> long { return rename(e.file.c_str(), e.none.c_str()); }},
    Denial{"truncate_file", 3, EACCES, [](const Env& e) -> long { return truncate(e.file.c_str(), 0); }},
    Denial{"bind_tcp_port", 4, EACCES, bind_tcp},
    Denial{"ioctl_device", 5, EACCES, ioctl_device},
    // Landlock: nothing reaches outside the process by signals or abstract
    // UNIX sockets.
    Denial{"signal_parent", 6, EPERM, [](const Env&) -> long { return kill(getppid(), 0); }},
    Denial{"connect_abstract_unix", 6, EPERM, connect_abstract},
    // seccomp: other programs and processes.
    Denial{"exec_true", 0, EPERM, exec_true},
    Denial{"execveat_true", 0, EPERM, execveat_true},
    Denial{"fork", 0, EPERM, fork_process},
    Denial{"vfork", 0, EPERM, vfork_process},
#ifdef SYS_fork
    Denial{"fork_call", 0, EPERM,
           [](const Env&) -> long {
               const long pid = syscall(SYS_fork);
               if (pid == 0) _exit(0);
               return pid;
           }},
#endif
    Denial{"clone3_looks_absent", 0, ENOSYS, clone3_process},
    Denial{"clone_thread_in_namespace", 0, EPERM, clone_thread_in_namespace},
    Denial{"ptrace_parent", 0, EPERM,
           [](const Env&) -> long { return ptrace(PTRACE_CONT, getppid(), nullptr, nullptr); }},
    Denial{"process_vm_readv", 0, EPERM, [](const Env&) { return process_vm(false); }},
    Denial{"process_vm_writev", 0, EPERM, [](const Env&) { return process_vm(true); }},
    // seccomp: mounts and namespaces.
    Denial{"mount", 0, EPERM, [](const Env& e) -> long { return mount("none", e.none.c_str(), "tmpfs", 0, nullptr); }},
    Denial{"umount2", 0, EPERM, [](const Env& e) -> long { return umount2(e.none.c_str(), 0); }},
    Denial{"pivot_root", 0, EPERM,
           [](const Env& e) { return syscall(SYS_pivot_root, e.none.c_str(), e.none.c_str()); }},
    Denial{"chroot", 0, EPERM, [](const Env& e) -> long { return chroot(e.none.c_str()); }},
    Denial{"unshare_nothing", 0, EPERM, [](const Env&) -> long { return unshare(0); }},
    Denial{"setns", 0, EPERM, [](const Env&) -> long { return setns(-1, 0); }},
    Denial{"fsopen", 0, EPERM, [](const Env&) { return syscall(SYS_fsopen, "no-such-fs", 0); }},
    Denial{"move_mount", 0, EPERM, [](const Env&) { return syscall(SYS_move_mount, -1, "", -1, "", 0); }},
    Denial{"open_tree", 0, EPERM, [](const Env&) { return syscall(SYS_open_tree, -1, "", 0); }},
    Denial{"fsconfig", 0, EPERM, [](const Env&) { return syscall(SYS_fsconfig, -1, 0, nullptr, nullptr, 0); }},
    Denial{"fsmount", 0, EPERM, [](const Env&) { return syscall(SYS_fsmount, -1, 0, 0); }},
    Denial{"fspick", 0, EPERM, [](const Env&) { return syscall(SYS_fspick, -1, "", 0); }},
    Denial{"mount_setattr", 0, EPERM, [](const Env&) { return syscall(SYS_mount_setattr, -1, "", 0, nullptr, 0); }},
    // seccomp: the kernel's own state.
    Denial{"bpf", 0, EPERM, [](const Env&) { return syscall(SYS_bpf, -1, nullptr, 0); }},
    Denial{"keyctl", 0, EPERM, [](const Env&) { return syscall(SYS_keyctl, 0 /* GET_KEYRING_ID */, -2, 0); }},
    Denial{"add_key", 0, EPERM, [](const Env&) { return syscall(SYS_add_key, "", "", nullptr, 0, 0); }},
    Denial{"request_key", 0, EPERM, [](const Env&) { return syscall(SYS_request_key, "", "", nullptr, 0); }},
    Denial{"init_module", 0, EPERM, [](const Env&) { return syscall(SYS_init_module, nullptr, 0, ""); }},
    Denial{"finit_module", 0, EPERM, [](const Env&) { return syscall(SYS_finit_module, -1, "", 0); }},
    Denial{"delete_module", 0, EPERM, [](const Env&) { return syscall(SYS_delete_module, "", 0); }},
    Denial{"kexec_load", 0, EPERM, [](const Env&) { return syscall(SYS_kexec_load, 0, 0, nullptr, ~0UL); }},
    Denial{"kexec_file_load", 0, EPERM,
           [](const Env&) { return syscall(SYS_kexec_file_load, -1, -1, 0, nullptr, ~0UL); }},
    Denial{"reboot_without_magic", 0, EPERM, [](const Env&) { return syscall(SYS_reboot, 0, 0, 0, nullptr); }},
    Denial{"swapon", 0, EPERM, [](const Env& e) -> long { return swapon(e.none.c_str(), 0); }},
    Denial{"swapoff", 0, EPERM, [](const Env& e) -> long { return swapoff(e.none.c_str()); }},
    Denial{"io_uring_setup", 0, EPERM, [](const Env&) { return syscall(SYS_io_uring_setup, 0, nullptr); }},
    Denial{"io_uring_enter", 0, EPERM, [](const Env&) { return syscall(SYS_io_uring_enter, -1, 0, 0, 0, nullptr, 0); }},
    Denial{"io_uring_register", 0, EPERM,
           [](const Env&) { return syscall(SYS_io_uring_register, -1, 0, nullptr, 0); }},
    // seccomp: listen() on an unbound socket, which binds a port unseen by
    // Landlock.
    Denial{"listen_without_bind", 0, EPERM, listen_tcp},
#ifdef SYS_socketcall
    // seccomp: the same, through socketcall (s390x, ppc64el).
    Denial{"socketcall_listen_without_bind", 0, EPERM,
           [](const Env&) {
               const long fd = syscall(SYS_socket, AF_INET, SOCK_STREAM, 0);
               return fd < 0 ? fd : socketcall(4 /* SYS_LISTEN */, {static_cast<unsigned long>(fd), 1});
           }},
#endif
#if !NPTEST_SOCKETS_THROUGH_SOCKETCALL
    // seccomp: sockets of families other than IPv4, IPv6, UNIX and netlink
    // (where glibc makes them through socketcall(2), the filter cannot tell
    // families: OnlyUsedSocketFamiliesPassTheFilter shows them all passing).
    Denial{"socket_packet", 0, EPERM, [](const Env&) -> long { return socket(AF_PACKET, SOCK_RAW, 0); }},
    Denial{"socket_alg", 0, EPERM, [](const Env&) -> long { return socket(AF_ALG, SOCK_SEQPACKET, 0); }},
    Denial{"socket_bluetooth", 0, EPERM, [](const Env&) -> long { return socket(AF_BLUETOOTH, SOCK_STREAM, 0); }},
    Denial{"socket_vsock", 0, EPERM, [](const Env&) -> long { return socket(AF_VSOCK, SOCK_STREAM, 0); }},
    Denial{"socket_unspec", 0, EPERM, [](const Env&) { return socket_of(AF_UNSPEC); }},
    Denial{"socket_af_max", 0, EPERM, [](const Env&) { return socket_of(AF_MAX); }},
    Denial{"socket_beyond_af_max", 0, EPERM, [](const Env&) { return socket_of(1000); }},
    Denial{"socket_negative", 0, EPERM, [](const Env&) -> long { return socket(-1, SOCK_DGRAM, 0); }},
#if ULONG_MAX > 0xffffffffUL
    // The kernel reads an int: AF_PACKET with junk in the high half of
    // the register is still AF_PACKET.
    Denial{"socket_packet_high_bits", 0, EPERM, [](const Env&) { return socket_of(highBit | AF_PACKET); }},
#endif
#ifdef SYS_socketcall
    // Where glibc itself does not make sockets through socketcall (ppc64el),
    // that way to a socket is shut whatever the family.
    Denial{"socketcall_socket_packet", 0, EPERM,
           [](const Env&) { return socketcall(1 /* SYS_SOCKET */, {AF_PACKET, SOCK_DGRAM, 0}); }},
#endif
#endif
};

INSTANTIATE_TEST_SUITE_P(Table, Denied, testing::ValuesIn(denials),
                         [](const testing::TestParamInfo<Denial>& info) { return std::string(info.param.name); });

void PrintTo(const Denial& d, std::ostream* os) { *os << d.name; }

// Every family up to past AF_MAX, one by one: the filter forbids families by
// ranges, and a slip at a range's edge would let one through or shut a used
// one out. IPv4, IPv6, UNIX and netlink pass the filter (the kernel may
// still refuse them, though not with EPERM); every other family fails with
// EPERM, and so does any family, a used one too, with junk in the high half
// of the register, where it has one. Where glibc makes sockets through
// socketcall(2) (s390x), the filter has no family rule, and every family
// passes it.
TEST_F(Confined, OnlyUsedSocketFamiliesPassTheFilter) {
    if (const std::string why = missing(0); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(confined([] {
                  std::string wrong;
                  for (unsigned long family = 0; family <= AF_MAX + 3; ++family) {
                      const bool used =
                          family == AF_UNIX || family == AF_INET || family == AF_INET6 || family == AF_NETLINK;
                      std::vector<unsigned long> values{family};
                      if (highBit != 0) values.push_back(highBit | family);
                      for (const unsigned long value : values) {
                          const long fd = socket_of(value);
                          const int err = errno;
                          if (fd >= 0) close(static_cast<int>(fd));
                          const bool passed = fd >= 0 || err != EPERM;
                          if (passed == (nptest::socketsThroughSocketcall || (used && value == family))) continue;
                          std::ostringstream row;
                          row << "family 0x" << std::hex << value << (passed ? " passes; " : " fails with EPERM; ");
                          wrong += row.str();
                      }
                  }
                  return wrong;
              }),
              "ok");
}

// ---------------------------------------------------------------------------
// Calls through another ABI of the machine would pass the filter's rules by
// other numbers: the filter kills the process that makes one instead.

struct OtherAbiCall {
    const char* name;
    long (*call)();
    // What the kernel needs for the call to return, as tests/host-facilities
    // names it; null where every kernel of the architecture has it.
    const char* facility;
};

#if defined(__x86_64__) && !defined(__ILP32__)
// i386's getpid (20), by the 32-bit entry that a 64-bit process reaches too.
long i386_getpid() {
    long rc = 20;
    asm volatile("int $0x80" : "+a"(rc) : : "memory", "r8", "r9", "r10", "r11");
    return rc;
}

// x32's getpid: x86-64's number with the x32 bit. The filter looks at that
// bit whether the kernel serves x32 or not (Debian's does not, by default).
long x32_getpid() { return syscall(0x40000000L | SYS_getpid); }

const std::vector<OtherAbiCall> otherAbiCalls = {
    {"i386_int80_getpid", i386_getpid, "the i386 system call entry (IA32 emulation)"},
    {"x32_getpid", x32_getpid, nullptr}};
#else
// Elsewhere the other ABI (arm32 on arm64, 31-bit s390 on s390x, 32-bit
// powerpc and riscv) is only reached by a program built for it, through exec,
// which the filter denies; 32-bit arm's old ABI (OABI) and seccomp filters
// never share a kernel. Nothing is left to try.
const std::vector<OtherAbiCall> otherAbiCalls;
#endif

// How a child that made `call`, confined first or not, ended.
std::string end_of_call(long (*call)(), bool confine) {
    const pid_t pid = fork();
    if (pid < 0) return "fork: " + errno_name(errno);
    if (pid == 0) {
        alarm(60);
        if (confine) netprobe::confine();
        call();
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return describe(status);
}

class OtherAbi : public testing::TestWithParam<OtherAbiCall> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(OtherAbi);

TEST_P(OtherAbi, KillsTheProcess) {
    if (const std::string why = missing(0); !why.empty()) GTEST_SKIP() << why;
    // Unconfined, the call returns (x32's with ENOSYS where the kernel has
    // no x32), so the death below is the filter's doing. A kernel without
    // IA32 emulation has no int 0x80 entry: the call dies of SIGSEGV, with
    // or without the filter, and there is nothing to check (the filter's
    // rule is read from its program by confine_filter_test all the same).
    const std::string unconfined = end_of_call(GetParam().call, false);
    if (unconfined != "exit status 0") {
        if (GetParam().facility == nullptr) FAIL() << "unconfined, the call ended the process: " << unconfined;
        GTEST_SKIP() << nptest::host_lacks(GetParam().facility, "unconfined, " + unconfined);
    }
    EXPECT_EQ(end_of_call(GetParam().call, true), "killed by SYS");
}

INSTANTIATE_TEST_SUITE_P(Table, OtherAbi, testing::ValuesIn(otherAbiCalls),
                         [](const testing::TestParamInfo<OtherAbiCall>& info) { return std::string(info.param.name); });

void PrintTo(const OtherAbiCall& c, std::ostream* os) { *os << c.name; }

// ---------------------------------------------------------------------------
// What the probe needs still works.

struct Use {
    const char* name;
    std::string (*check)(const Env&);
};

class Allowed : public Confined, public testing::WithParamInterface<Use> {};

TEST_P(Allowed, StillWorks) {
    EXPECT_EQ(confined([&] { return GetParam().check(env); }), "ok");
}

std::string open_socket(int family, int type, int protocol = 0) {
    const Fd fd(socket(family, type | SOCK_CLOEXEC, protocol));
    return succeeded(fd.get());
}

std::string start_thread(const Env&) {
    bool ran = false;
    std::thread([&] { ran = true; }).join();
    return ran ? "" : "the thread did not run";
}

std::string read_existing_file(const Env& e) {
    const Fd fd(open(e.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return "open: " + succeeded(fd.get());
    const std::string text = read_all(fd.get());
    return text == "hello" ? "" : "read '" + text + "'";
}

std::string list_directory(const Env& e) {
    const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(e.dir.c_str()), closedir);
    if (!d) return "opendir: " + succeeded(-1);
    int entries = 0;
    while (readdir(d.get()) != nullptr) ++entries;
    return entries == 4 ? "" : std::to_string(entries) + " entries, not 4";
}

std::string resolve_localhost(const Env&) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo("localhost", "443", &hints, &res);
    if (rc != 0) return std::string("getaddrinfo: ") + gai_strerror(rc);
    freeaddrinfo(res);
    return "";
}

std::string connect_loopback(const Env& e) {
    const Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(e.listen_port);
    return succeeded(fd.get() < 0 ? -1 : connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a));
}

std::string make_socketpair(const Env&) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return succeeded(-1);
    close(fds[0]);
    close(fds[1]);
    return "";
}

std::string get_random(const Env&) {
    char buf[16];
    const ssize_t n = getrandom(buf, sizeof buf, 0);
    return n == sizeof buf ? "" : "getrandom: " + succeeded(n);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Allowed,
    testing::Values(Use{"read_file", read_existing_file}, Use{"list_directory", list_directory},
                    Use{"start_thread", start_thread}, Use{"resolve_localhost", resolve_localhost},
                    Use{"connect_to_loopback", connect_loopback}, Use{"get_random", get_random},
                    Use{"socket_inet_tcp", [](const Env&) { return open_socket(AF_INET, SOCK_STREAM); }},
                    Use{"socket_inet_udp", [](const Env&) { return open_socket(AF_INET, SOCK_DGRAM); }},
                    Use{"socket_inet6_tcp", [](const Env&) { return open_socket(AF_INET6, SOCK_STREAM); }},
                    Use{"socket_unix", [](const Env&) { return open_socket(AF_UNIX, SOCK_STREAM); }},
                    Use{"socket_netlink_route",
                        [](const Env&) { return open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE); }},
                    Use{"socketpair_unix", make_socketpair}),
    [](const testing::TestParamInfo<Use>& info) { return std::string(info.param.name); });

void PrintTo(const Use& u, std::ostream* os) { *os << u.name; }

// Landlock checks rights when a file is opened: descriptors opened for
// writing before, as standard output is, stay writable.
TEST_F(Confined, OpenDescriptorsStayWritable) {
    nptest::TempDir out_dir;
    const std::string out_path = out_dir.path() + "/out";
    const Fd out(open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(out.get(), 0);
    Pipe pipe = make_pipe();
    EXPECT_EQ(confined([&] {
                  if (!write_all(pipe.write.get(), "through the pipe")) return "pipe: " + succeeded(-1);
                  if (!write_all(out.get(), "into the file")) return "file: " + succeeded(-1);
                  return std::string();
              }),
              "ok");
    pipe.write.reset();
    EXPECT_EQ(read_all(pipe.read.get()), "through the pipe");
    EXPECT_EQ(read_file(out_path), "into the file");
}

// ---------------------------------------------------------------------------
// A whole probe run, confined: name resolution in libcurl's resolver thread,
// HTTPS, a redirect to IPv6, a gzip body. On a kernel without Landlock and
// seccomp the run is the same and confine() says nothing.

// Makes this process meet Landlock and seccomp as a kernel without them
// would: their calls fail with ENOSYS, prctl's seccomp mode with EINVAL.
std::string hide_confinement_support() {
    const std::unique_ptr<void, void (*)(scmp_filter_ctx)> f(seccomp_init(SCMP_ACT_ALLOW), seccomp_release);
    if (!f) return "seccomp_init failed";
    for (const int nr : {SYS_landlock_create_ruleset, SYS_landlock_add_rule, SYS_landlock_restrict_self, SYS_seccomp}) {
        if (seccomp_rule_add(f.get(), SCMP_ACT_ERRNO(ENOSYS), nr, 0) != 0) return "rule for " + std::to_string(nr);
    }
    const scmp_arg_cmp set_seccomp{0, SCMP_CMP_EQ, PR_SET_SECCOMP, 0};
    if (seccomp_rule_add_array(f.get(), SCMP_ACT_ERRNO(EINVAL), SYS_prctl, 1, &set_seccomp) != 0)
        return "rule for prctl";
    return seccomp_load(f.get()) == 0 ? "" : "seccomp_load failed";
}

struct RunCase {
    const char* name;
    bool hide;  // Landlock and seccomp hidden from the child
};

class ProbeRun : public testing::TestWithParam<RunCase> {};

TEST_P(ProbeRun, PassesSilently) {
    // The stand-in for a kernel without them is a seccomp filter of its own;
    // where none loads (qemu-user), the "confined" row is that case already.
    if (GetParam().hide && !kernel_has_seccomp()) GTEST_SKIP() << "no seccomp filter loads here to hide them with";
    nptest::TempDir dir;
    const nptest::TestPki pki(dir.path());
    nptest::ServerOptions tls;
    tls.tls = true;
    tls.cert = pki.issue("server", {"localhost"}, {"127.0.0.1", "::1"});
    nptest::ServerOptions tls6 = tls;
    tls6.ipv6 = true;
    const std::string page = nptest::page(5000);
    ASSERT_LT(nptest::gzip(page).size(), page.size());

    netprobe::ProbeSettings s;
    s.ca_file = pki.ca_file();
    s.min_size = page.size();  // only the decoded body is that long
    s.connect_timeout = 5s;
    s.run_timeout = 15s;
    const Confinement want = GetParam().hide ? Confinement{} : Confinement{kernel_landlock_abi(), kernel_has_seccomp()};

    // The servers' threads start after the fork (see in_child); the child
    // learns the URL from the parent.
    std::optional<nptest::TestServer> four;
    std::optional<nptest::TestServer> six;
    Pipe url = make_pipe();
    Pipe output = make_pipe();
    const std::string found = in_child(
        [&] {
            url.write.reset();
            s.url = read_all(url.read.get());
            if (s.url.empty()) return std::string("no URL from the parent");
            if (GetParam().hide) {
                if (const std::string err = hide_confinement_support(); !err.empty()) return err;
            }
            if (dup2(output.write.get(), STDOUT_FILENO) < 0 || dup2(output.write.get(), STDERR_FILENO) < 0)
                return "dup2: " + succeeded(-1);
            const Confinement got = netprobe::confine();
            std::string err;
            if (got.landlock_abi != want.landlock_abi || got.seccomp != want.seccomp)
                err += "confine() gave Landlock ABI " + std::to_string(got.landlock_abi) + ", seccomp " +
                       std::to_string(got.seccomp) + "; ";
            const netprobe::Outcome out = netprobe::run_probe(s);
            if (out.status != 0) err += "the probe failed: " + out.line;
            return verdict(err);
        },
        [&] {
            url.read.reset();
            std::string err;
            try {
                six.emplace(tls6);
                // "localhost" may name ::1 too, whose port must then lead nowhere.
                do {
                    four.emplace(tls);
                } while (four->port() == six->port());
                four->route("/", {nptest::http_response(302, {{"Location", six->origin() + "/page"}}, "")});
                six->route("/page", {nptest::http_response(200, {{"Content-Encoding", "gzip"}}, nptest::gzip(page))});
                if (!write_all(url.write.get(), four->origin("localhost") + "/")) err = "cannot send the URL";
            } catch (const std::exception& e) {
                err = std::string("the servers did not start: ") + e.what();
            }
            url.write.reset();  // the child reads to the end
            return err;
        });
    output.write.reset();
    EXPECT_EQ(found, "ok");
    EXPECT_EQ(read_all(output.read.get()), "") << "standard output and error stay silent";
    ASSERT_TRUE(four && six);
    EXPECT_EQ(four->requests().size(), 1U);
    EXPECT_EQ(six->requests().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Table, ProbeRun,
                         testing::Values(RunCase{"confined", false},
                                         RunCase{"kernel_without_landlock_or_seccomp", true}),
                         [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

}  // namespace
