// SPDX-License-Identifier: MIT
// The probe's confinement: what it gives up, with the kernel's own means,
// before the first byte goes out.
#pragma once

namespace netprobe {

// What confine() put in force.
struct Confinement {
    // The kernel's Landlock ABI version the file system (and, from ABI 4, TCP
    // bind) rules were made under; 0 when Landlock is not in force.
    int landlock_abi = 0;
    // Whether the seccomp filter is loaded.
    bool seccomp = false;
};

// Confines the calling process for good, as far as the kernel allows:
//  - no_new_privs: nothing run later gains privileges (set-user-ID bits,
//    file capabilities);
//  - Landlock: the file system is read-only (files may be opened to read and
//    directories listed; nothing is written, created, removed, renamed,
//    truncated or executed), no TCP port can be bound, and neither abstract
//    UNIX sockets nor signals reach outside the process;
//  - seccomp: no exec, no new process (threads only), no tracing, mounting,
//    namespaces, BPF, kernel keys, modules, kexec, reboot or swap, no
//    listen(), no io_uring, and no socket of a family other than IPv4, IPv6,
//    UNIX and netlink (but on s390x, where glibc makes sockets through
//    socketcall(2), whose arguments a filter cannot read). Denied calls fail
//    with EPERM (clone3 with ENOSYS, so that threads are made with clone).
// What stays: reading files, name resolution, threads, TCP and UDP clients,
// and every descriptor already open (standard output among them).
//
// Call it before any other thread starts: Landlock binds the calling thread
// and the threads it starts later, not those already running. A kernel
// without Landlock or seccomp leaves that layer out; nothing fails, nothing
// is printed and nothing throws.
Confinement confine() noexcept;

}  // namespace netprobe
