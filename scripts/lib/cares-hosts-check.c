/* SPDX-License-Identifier: MIT
 *
 * Tells whether a c-ares library gives every address that a hosts file
 * names for a host, whatever the order of its lines:
 *
 *   cares-hosts-check HOSTS_FILE
 *
 * HOSTS_FILE is made by scripts/build-static: localhost's two lines, then
 * "2001:db8::1 host.test" and "127.0.0.1 host.test". Looks up host.test for
 * any family, from that file alone, and prints the addresses it gets, one a
 * line. Exits 0 when both of host.test's addresses come back, 1 when one is
 * missing, 2 when the lookup fails. Built against the library to check, and
 * linked statically so that it runs wherever the build's tests run. */
#include <ares.h>
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

static int got_v6, got_v4, failed = 1;

static void done(void *arg, int status, int timeouts, struct ares_addrinfo *res) {
    (void)arg;
    (void)timeouts;
    if (status != ARES_SUCCESS) {
        fprintf(stderr, "cares-hosts-check: %s\n", ares_strerror(status));
        return;
    }
    failed = 0;
    for (struct ares_addrinfo_node *n = res->nodes; n != NULL; n = n->ai_next) {
        char text[INET6_ADDRSTRLEN] = "?";
        if (n->ai_family == AF_INET)
            inet_ntop(AF_INET, &((struct sockaddr_in *)(void *)n->ai_addr)->sin_addr, text, sizeof text);
        else if (n->ai_family == AF_INET6)
            inet_ntop(AF_INET6, &((struct sockaddr_in6 *)(void *)n->ai_addr)->sin6_addr, text, sizeof text);
        printf("%s\n", text);
        got_v6 |= strcmp(text, "2001:db8::1") == 0;
        got_v4 |= strcmp(text, "127.0.0.1") == 0;
    }
    ares_freeaddrinfo(res);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: cares-hosts-check HOSTS_FILE\n");
        return 2;
    }
    /* ARES_AI_ENVHOSTS: the hosts file named in CARES_HOSTS, which every
     * c-ares with ares_getaddrinfo() knows. */
    setenv("CARES_HOSTS", argv[1], 1);
    ares_library_init(ARES_LIB_INIT_ALL);
    ares_channel channel;
    struct ares_options opts;
    memset(&opts, 0, sizeof opts);
    opts.lookups = (char *)"f";
    if (ares_init_options(&channel, &opts, ARES_OPT_LOOKUPS) != ARES_SUCCESS) {
        fprintf(stderr, "cares-hosts-check: ares_init_options failed\n");
        return 2;
    }
    struct ares_addrinfo_hints hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = ARES_AI_ENVHOSTS;
    ares_getaddrinfo(channel, "host.test", "443", &hints, done, NULL);
    /* A file lookup completes at once; the loop is there for form. */
    for (int i = 0; i < 100; ++i) {
        fd_set r, w;
        FD_ZERO(&r);
        FD_ZERO(&w);
        if (ares_fds(channel, &r, &w) == 0) break;
        struct timeval tv = {0, 10000};
        select(FD_SETSIZE, &r, &w, NULL, &tv);
        ares_process(channel, &r, &w);
    }
    ares_destroy(channel);
    ares_library_cleanup();
    if (failed) return 2;
    return got_v6 && got_v4 ? 0 : 1;
}
