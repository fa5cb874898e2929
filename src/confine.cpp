// SPDX-License-Identifier: MIT
#include "confine.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>

namespace netprobe {
namespace {

// ---------------------------------------------------------------------------
// Landlock

// Rights and fields that Debian 12's kernel headers (Linux 6.1) lack, by
// their values in the kernel's stable ABI. Named apart from the kernel's
// macros, which newer headers define.
constexpr std::uint64_t fsTruncate = 1ULL << 14;              // ABI 3
constexpr std::uint64_t fsIoctlDev = 1ULL << 15;              // ABI 5
constexpr std::uint64_t netBindTcp = 1ULL << 0;               // ABI 4
constexpr std::uint64_t scopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t scopeSignal = 1ULL << 1;              // ABI 6

// struct landlock_ruleset_attr as of ABI 6. An older kernel takes it whole
// as long as the fields it does not know are zero.
struct RulesetAttr {
    std::uint64_t handled_access_fs = 0;
    std::uint64_t handled_access_net = 0;
    std::uint64_t scoped = 0;
};

// Owns a file descriptor; -1 is none.
class Fd {
public:
    explicit Fd(long fd) noexcept : fd_(static_cast<int>(fd)) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

// Every file system right of Landlock ABI `abi`. ABIs 6 and 7 added none;
// a later one that adds some gets those of ABI 7, all this code can name.
std::uint64_t fs_rights(int abi) noexcept {
    std::uint64_t rights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
                           LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                           LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                           LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                           LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) rights |= fsTruncate;
    if (abi >= 5) rights |= fsIoctlDev;
    return rights;
}

// Handles every right the kernel's ABI knows and grants back only reading
// files and listing directories, anywhere. Rights are checked when a file is
// opened, so descriptors already open (standard output) keep theirs. TCP
// bind (ABI 4) is handled with no port allowed; TCP connect is not handled.
// Returns the ABI, or 0 when the kernel has no Landlock or refused a step.
int apply_landlock() noexcept {
    // glibc 2.36 has no wrappers for Landlock's system calls.
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) return 0;

    RulesetAttr attr;
    attr.handled_access_fs = fs_rights(static_cast<int>(abi));
    if (abi >= 4) attr.handled_access_net = netBindTcp;
    if (abi >= 6) attr.scoped = scopeAbstractUnixSocket | scopeSignal;
    const Fd ruleset(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U));
    const Fd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!ruleset || !root) return 0;

    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    beneath.parent_fd = root.get();
    if (syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0U) != 0) return 0;
    if (syscall(SYS_landlock_restrict_self, ruleset.get(), 0U) != 0) return 0;
    return static_cast<int>(abi);
}

// ---------------------------------------------------------------------------
// seccomp

struct FilterRelease {
    void operator()(scmp_filter_ctx ctx) const noexcept { seccomp_release(ctx); }
};
// Owns a libseccomp filter context.
using Filter = std::unique_ptr<void, FilterRelease>;

// What libseccomp resolves a call's name to where this architecture lacks
// it (fork and vfork on arm64): __NR_SCMP_ERROR, or a pseudo number from
// here down. The numbers between, -101 to -120 and -201 to -224, are calls
// it also reaches through socketcall(2) or ipc(2) (listen on s390x and
// ppc64), and a rule for one covers both ways in.
constexpr int firstAbsent = -10000;

// Makes `name` fail with `err` whenever all of `cmps` hold. A call this
// architecture lacks, or this libseccomp does not know, is skipped. Returns
// false when libseccomp refuses the rule.
bool add_rule(const Filter& filter, const char* name, int err, std::initializer_list<scmp_arg_cmp> cmps = {}) noexcept {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR || nr <= firstAbsent) return true;
    return seccomp_rule_add_array(filter.get(), SCMP_ACT_ERRNO(static_cast<std::uint32_t>(err)), nr,
                                  static_cast<unsigned>(cmps.size()), cmps.begin()) == 0;
}

// Calls the probe never makes.
constexpr const char* forbiddenCalls[] = {
    // Other programs and other processes.
    "execve", "execveat", "fork", "vfork", "ptrace", "process_vm_readv", "process_vm_writev",
    // Mounts and namespaces; the new mount API mounts without mount(2).
    "mount", "umount2", "pivot_root", "chroot", "unshare", "setns", "open_tree", "move_mount", "fsopen", "fsconfig",
    "fsmount", "fspick", "mount_setattr",
    // The kernel's own state: BPF programs, keys, modules, kexec, power, swap.
    "bpf", "keyctl", "add_key", "request_key", "init_module", "finit_module", "delete_module", "kexec_load",
    "kexec_file_load", "reboot", "swapon", "swapoff",
    // Serving: Landlock's TCP bind rule does not cover listen() on an
    // unbound socket, which binds a port of the kernel's choosing.
    "listen",
    // io_uring would make sockets and more out of this filter's sight.
    "io_uring_setup", "io_uring_enter", "io_uring_register"};

// clone(2)'s flags come first, except on s390, which swaps its first two
// arguments.
unsigned clone_flags_arg() noexcept {
    const std::uint32_t arch = seccomp_arch_native();
    return arch == SCMP_ARCH_S390 || arch == SCMP_ARCH_S390X ? 1 : 0;
}

// New processes fail, threads do not. clone3 passes its flags in memory,
// which a filter cannot read: it answers ENOSYS, so that glibc's
// pthread_create falls back to clone, whose flags are seen.
bool add_process_rules(const Filter& filter) noexcept {
    const unsigned arg = clone_flags_arg();
    if (!add_rule(filter, "clone", EPERM, {{arg, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0}})) return false;
    // A thread in namespaces of its own would undo the unshare rule.
    constexpr std::uint64_t namespaces[] = {CLONE_NEWNS,   CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                            CLONE_NEWUSER, CLONE_NEWPID,    CLONE_NEWNET};
    return std::all_of(std::begin(namespaces), std::end(namespaces),
                       [&](std::uint64_t ns) {
                           return add_rule(filter, "clone", EPERM, {{arg, SCMP_CMP_MASKED_EQ, ns, ns}});
                       }) &&
           add_rule(filter, "clone3", ENOSYS);
}

// The socket families the probe uses, in ascending order: IPv4 and IPv6 for
// HTTP and DNS, UNIX for nscd, netlink for getaddrinfo's look at the
// interfaces.
constexpr int usedFamilies[] = {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK};
static_assert(std::is_sorted(std::begin(usedFamilies), std::end(usedFamilies)));

// Makes socket() fail for the families first..last, compared on the low 32
// bits of the register as the kernel reads them. libseccomp cannot say "none
// of these", and a rule per family costs every run its share of building the
// filter; a range splits instead into the fewest aligned blocks, each one
// rule: (family & ~(size - 1)) == start, size a power of two that divides
// start. 3..9, for one, is 3, 4..7 and 8..9.
bool forbid_families(const Filter& filter, std::uint32_t first, std::uint32_t last) noexcept {
    while (first <= last) {
        std::uint32_t size = first == 0 ? 1U << 31 : first & -first;  // the largest power of two dividing first
        while (size > last - first + 1) size >>= 1;
        if (!add_rule(filter, "socket", EPERM, {{0, SCMP_CMP_MASKED_EQ, ~(size - 1), first}})) return false;
        first += size;
    }
    return true;
}

// Whether the family rules can hold here. glibc makes its sockets through
// socketcall(2) on s390 and s390x, as on 32-bit x86 (the direct call came
// with Linux 4.3, later than the oldest kernel it supports), and socketcall
// passes the family in memory, which a filter cannot read: libseccomp turns
// a family rule into one that fails socketcall(SYS_SOCKET) whatever the
// family, and so every socket. There the families go unchecked.
#if defined(__s390__) || defined(__i386__)
constexpr bool familiesFiltered = false;
#else
constexpr bool familiesFiltered = true;
#endif

// Sockets of the families above stay; every other family fails: the gaps
// between them by forbid_families(), and all above the last (up to AF_MAX
// and beyond) by one rule that compares the whole register, so junk in the
// high half fails whatever the low half says.
bool add_socket_rules(const Filter& filter) noexcept {
    if (!familiesFiltered) return true;
    std::uint32_t next = 0;
    for (const int family : usedFamilies) {
        const auto used = static_cast<std::uint32_t>(family);
        if (next < used && !forbid_families(filter, next, used - 1)) return false;
        next = used + 1;
    }
    return add_rule(filter, "socket", EPERM, {{0, SCMP_CMP_GT, next - 1, 0}});
}

// Adds every rule above. bench/filter-cost builds the filter with this, as
// callgrind cannot see it built in netprobe (valgrind lacks the seccomp call).
bool add_rules(const Filter& filter) noexcept {
    const bool ruled = std::all_of(std::begin(forbiddenCalls), std::end(forbiddenCalls),
                                   [&](const char* name) { return add_rule(filter, name, EPERM); });
    return ruled && add_process_rules(filter) && add_socket_rules(filter);
}

// Loads a filter that lets everything through except the calls above, which
// fail, into every thread of the process. Calls through another ABI of the
// machine (i386 or x32 on x86-64, arm32 on arm64) are outside the filter and
// kill the thread that makes them, libseccomp's default: the probe never
// makes them, and they would pass the rules by other numbers. Returns whether
// the filter is in force.
bool load_filter() noexcept {
    const Filter filter(seccomp_init(SCMP_ACT_ALLOW));
    if (!filter || seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1) != 0) return false;
    return add_rules(filter) && seccomp_load(filter.get()) == 0;
}

}  // namespace

Confinement confine() noexcept {
    // no_new_privs first: without it Landlock and seccomp refuse a process
    // that lacks CAP_SYS_ADMIN. It cannot fail on a kernel that has either.
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    Confinement c;
    // Landlock before seccomp: its set-up opens "/" and makes three calls of
    // its own, which the filter, loaded last, then need not let through.
    c.landlock_abi = apply_landlock();
    c.seccomp = load_filter();
    return c;
}

}  // namespace netprobe
