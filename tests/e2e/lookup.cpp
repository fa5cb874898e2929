// SPDX-License-Identifier: MIT
// lookup HOST
//
// Looks HOST up with glibc's getaddrinfo and the user root with getpwnam,
// and exits 0. Linked statically, as the static netprobe is: the control for
// the end-to-end test that traces that binary (static_binary_test.cpp). A
// static glibc loads the name service modules that /etc/nsswitch.conf names
// beyond its built-in "files" and "dns" as shared objects at run time; this
// program must be seen to open one where netprobe must not.
#include <netdb.h>
#include <pwd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    addrinfo* res = nullptr;
    if (getaddrinfo(argv[1], "443", nullptr, &res) == 0) freeaddrinfo(res);
    (void)getpwnam("root");
    return 0;
}
