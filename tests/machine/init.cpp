// SPDX-License-Identifier: MIT
// The /init of a test machine that scripts/prove-confinement boots under the
// target architecture's own Linux kernel, where the confinement is in force
// (qemu-user, which runs the cross builds' tests, answers seccomp and
// Landlock with ENOSYS). As PID 1 it sets the machine up and checks:
//  - the kernel offers seccomp filters and Landlock;
//  - confine_test passes whole, with nothing skipped, and among its tests
//    those that show what the confinement is for (`proofs` below): denied
//    calls fail, threads still start, Landlock refuses writes and binds,
//    and on x86-64 calls through i386 and x32 kill the process;
//  - netprobe, the build's own binary, fetches a whole page from a local
//    HTTPS server that stands for its host, exits 0 and prints nothing;
//  - while it waits for that page, its status shows NoNewPrivs: 1 and
//    Seccomp: 2;
//  - with its host nowhere to be found, it prints the one line
//    Get "<url>": ... and exits 1.
// It prints a line per check, then a last line that says "passed" or
// "failed", every line beginning with "machine: ", and powers the machine
// off. The initramfs holds it as /init beside /bin/confine_test and
// /bin/netprobe, and nothing else: no shell, no libraries.
#include <fcntl.h>
#include <linux/landlock.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arch.h"
#include "fd.h"
#include "pki.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nptest::write_all;

constexpr const char* url = NETPROBE_URL;
constexpr const char* host = NETPROBE_HOST;
// netprobe's own limit for a run; the machine allows it this much more.
constexpr auto probeTimeout = std::chrono::seconds(NETPROBE_TIMEOUT);
constexpr auto probeGrace = 30s;
// confine_test's whole run, slow under an emulated CPU (about 20 s): well
// within scripts/prove-confinement's limit for the whole machine, so that a
// hang is reported from inside.
constexpr auto suiteTimeout = 300s;

// One line on the console, in one write so that the kernel's messages do not
// split it.
void say(const std::string& line) { write_all(STDOUT_FILENO, "machine: " + line + "\n"); }

std::string error_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return out ? "" : "cannot write " + path + "; ";
}

// The tally of the checks, and their lines.
class Checks {
public:
    // Counts one check, which passed when `err` is empty.
    void result(const std::string& what, std::string err) {
        while (err.ends_with("; ")) err.resize(err.size() - 2);
        ++run_;
        if (err.empty()) {
            say("ok: " + what);
        } else {
            ++failed_;
            say("FAIL: " + what + ": " + err);
        }
    }
    // The last line: "passed" only when every check passed, and there were some.
    void summary() const {
        if (failed_ == 0 && run_ > 0) {
            say("passed: all " + std::to_string(run_) + " checks");
        } else {
            say("failed: " + std::to_string(failed_) + " of " + std::to_string(run_) + " checks");
        }
    }

private:
    int run_ = 0;
    int failed_ = 0;
};

// ---------------------------------------------------------------------------
// The machine

// /etc/hosts: localhost, and netprobe's host on loopback `with_host`.
std::string hosts_file(bool with_host) {
    std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
    if (with_host) hosts += std::string("127.0.0.1 ") + host + "\n";
    return hosts;
}

// The file systems the checks need, the console, and loopback. The kernel
// opens /dev/console for /init only where the initramfs has it; this one
// has no device nodes, and takes the console from devtmpfs.
std::string set_up() {
    std::string err;
    if (mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr) != 0) err += error_text("mount /dev") + "; ";
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0) {
        const int fd = open("/dev/console", O_RDWR | O_NOCTTY);
        if (fd < 0) return err + error_text("open /dev/console");
        for (const int std_fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(fd, std_fd);
        if (fd > STDERR_FILENO) close(fd);
    }
    struct Mount {
        const char *type, *dir, *options;
    };
    for (const Mount& m : {Mount{"proc", "/proc", nullptr}, Mount{"sysfs", "/sys", nullptr},
                           Mount{"tmpfs", "/tmp", "mode=1777"}, Mount{"tmpfs", "/etc", "mode=0755"}}) {
        if (mount(m.type, m.dir, m.type, MS_NOSUID | MS_NODEV, m.options) != 0)
            err += error_text(std::string("mount ") + m.dir) + "; ";
    }
    if (mkdir("/etc/ssl", 0755) != 0 || mkdir("/etc/ssl/certs", 0755) != 0)
        err += error_text("mkdir /etc/ssl/certs") + "; ";
    // Names as a host has them: localhost in /etc/hosts, looked up there
    // first (confine_test resolves it with glibc, netprobe with c-ares). The
    // name server is one that no route leads to, as on a host whose network
    // is down: only loopback is up, so asking it fails at once. (Without a
    // resolv.conf c-ares asks 127.0.0.1, whose refusal comes back as an ICMP
    // error; qemu-system-s390x's machine counts those as checksum errors and
    // drops them, unconfined too, and the lookup there times out instead.)
    err += write_file("/etc/hosts", hosts_file(false));
    err += write_file("/etc/nsswitch.conf", "hosts: files dns\n");
    err += write_file("/etc/resolv.conf", "nameserver 192.0.2.53\n");

    // Loopback up: the kernel gives it 127.0.0.1 and ::1 of its own accord.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", sizeof ifr.ifr_name - 1);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        err += error_text("loopback's flags") + "; ";
    } else {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) err += error_text("loopback up") + "; ";
    }
    if (fd >= 0) close(fd);
    return err;
}

// The kernel and what it offers; fails without seccomp filters or Landlock,
// which are what this machine is for.
std::string kernel(std::string& what) {
    utsname u{};
    uname(&u);
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    const bool seccomp = prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
    what = std::string("kernel ") + u.release + " " + u.machine + ": seccomp " + (seccomp ? "yes" : "no") +
           ", Landlock ABI " + std::to_string(abi > 0 ? abi : 0);
    std::string err;
    if (!seccomp) err += "no seccomp; ";
    if (abi < 1) err += "no Landlock; ";
    return err;
}

// ---------------------------------------------------------------------------
// Programs run from the machine

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output and error, read end
};

// Starts `path` with `env`, standard input /dev/null and standard output and
// error into a pipe.
Child start(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // Made before the fork: the servers' threads may run beside it.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return {};
    }
    return {pid, fds[0]};
}

struct Ended {
    int status = -1;  // wait status
    bool timed_out = false;
    std::string out;
};

// How a wait status reads.
std::string describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by ") + sigabbrev_np(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// Reads the child's output until it has ended, or kills it at `deadline`.
// Processes it left behind may hold the pipe: what they write after it ended
// is not waited for.
Ended finish(Child& c, Clock::time_point deadline) {
    Ended e;
    if (c.pid < 0) return e;
    bool ended = false;
    bool eof = false;
    char buf[4096];
    for (;;) {
        if (!eof) {
            pollfd p{c.out, POLLIN, 0};
            if (poll(&p, 1, ended ? 0 : 100) > 0) {
                const ssize_t n = read(c.out, buf, sizeof buf);
                if (n > 0) e.out.append(buf, static_cast<std::size_t>(n));
                if (n == 0 || (n < 0 && errno != EINTR)) eof = true;
                continue;
            }
            if (ended) break;  // it has ended and all it wrote is read
        } else if (ended) {
            break;
        } else {
            std::this_thread::sleep_for(50ms);
        }
        if (waitpid(c.pid, &e.status, WNOHANG) == c.pid) {
            ended = true;
        } else if (!e.timed_out && Clock::now() > deadline) {
            kill(c.pid, SIGKILL);
            e.timed_out = true;
        }
    }
    close(c.out);
    c = {};
    return e;
}

// ---------------------------------------------------------------------------
// confine_test

struct Tally {
    int passed = 0, failed = 0, skipped = 0;
};

// What the confinement must show under this kernel, and the tests of
// confine_test that show it.
struct Proof {
    const char* what;
    std::vector<const char*> tests;
};

const Proof proofs[] = {
    {"seccomp: forbidden calls fail",
     {"Table/Denied.FailsWithItsError/exec_true", "Table/Denied.FailsWithItsError/fork",
      "Table/Denied.FailsWithItsError/mount", "Table/Denied.FailsWithItsError/ptrace_parent",
      "Table/Denied.FailsWithItsError/listen_without_bind",
#if !NPTEST_SOCKETS_THROUGH_SOCKETCALL
      "Table/Denied.FailsWithItsError/socket_packet",
#endif
      "Confined.OnlyUsedSocketFamiliesPassTheFilter"}},
    {"seccomp: threads still start", {"Table/Allowed.StillWorks/start_thread"}},
    {"Landlock: writes are refused",
     {"Table/Denied.FailsWithItsError/write_existing_file", "Table/Denied.FailsWithItsError/create_file",
      "Table/Denied.FailsWithItsError/truncate_file"}},
    {"Landlock: TCP binds are refused", {"Table/Denied.FailsWithItsError/bind_tcp_port"}},
    {"Landlock: signals and abstract UNIX sockets stay inside",
     {"Table/Denied.FailsWithItsError/signal_parent", "Table/Denied.FailsWithItsError/connect_abstract_unix"}},
    {"a whole probe run passes, confined", {"Table/ProbeRun.PassesSilently/confined"}},
#ifdef SYS_socketcall
    // Where glibc makes sockets through socketcall (s390x), they pass it.
    {"seccomp: listen fails through socketcall too",
     {
#if !NPTEST_SOCKETS_THROUGH_SOCKETCALL
         "Table/Denied.FailsWithItsError/socketcall_socket_packet",
#endif
         "Table/Denied.FailsWithItsError/socketcall_listen_without_bind"}},
#endif
#if defined(__x86_64__) && !defined(__ILP32__)
    {"calls through i386 and x32 kill the process",
     {"Table/OtherAbi.KillsTheProcess/i386_int80_getpid", "Table/OtherAbi.KillsTheProcess/x32_getpid"}},
#endif
};

// Runs confine_test whole and checks it suite by suite: every test ran to
// an end and passed, none skipped. What a failed or skipped test printed
// comes with its line.
void confine_tests(Checks& checks) {
    Child c = start("/bin/confine_test", {"--gtest_color=no"}, {"TMPDIR=/tmp"});
    if (c.pid < 0) return checks.result("confine_test", error_text("cannot start /bin/confine_test"));
    const Ended e = finish(c, Clock::now() + suiteTimeout);

    std::map<std::string, Tally> suites;
    std::vector<std::string> details;  // lines
    std::string current;               // the test that runs
    std::vector<std::string> said;
    int tests = 0;
    std::set<std::string> passed;
    const auto end_test = [&](const std::string& how) {
        const std::string suite = current.substr(0, current.find('.'));
        Tally& t = suites[suite];
        ++tests;
        if (how == "OK") {
            ++t.passed;
            passed.insert(current);
        } else {
            ++(how == "SKIPPED" ? t.skipped : t.failed);
            details.push_back(current + " " + how + ":");
            for (const std::string& l : said) details.push_back("    " + l);
        }
        current.clear();
        said.clear();
    };
    std::istringstream in(e.out);
    for (std::string line; std::getline(in, line);) {
        const std::string tag = line.substr(0, 13);
        const std::string rest = line.size() > 13 ? line.substr(13) : "";
        if (tag == "[ RUN      ] ") {
            if (!current.empty()) end_test("NEVER ENDED");
            current = rest;
        } else if (!current.empty() && rest.rfind(current, 0) == 0 &&
                   (tag == "[       OK ] " || tag == "[  FAILED  ] " || tag == "[  SKIPPED ] ")) {
            end_test(tag == "[       OK ] " ? "OK" : tag == "[  FAILED  ] " ? "FAILED" : "SKIPPED");
        } else if (!current.empty()) {
            said.push_back(line);
        }
    }
    if (!current.empty()) end_test("NEVER ENDED");

    for (const auto& [suite, t] : suites) {
        std::string err;
        if (t.failed > 0) err += std::to_string(t.failed) + " failed; ";
        if (t.skipped > 0) err += std::to_string(t.skipped) + " skipped; ";
        checks.result("confine_test " + suite + ": " + std::to_string(t.passed) + " passed", err);
    }
    for (const std::string& d : details) say("  " + d);

    std::string err;
    if (e.timed_out) err += "killed after " + std::to_string(suiteTimeout.count()) + " s; ";
    if (!e.timed_out && !(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0)) err += describe(e.status) + "; ";
    if (tests == 0) err += "ran no test; output: " + e.out.substr(0, 400) + "; ";
    checks.result("confine_test: " + std::to_string(tests) + " tests", err);

    // What the machine is for, by the tests that show it, each of which
    // must have passed here.
    for (const Proof& p : proofs) {
        std::string missing;
        for (const char* test : p.tests) {
            if (!passed.contains(test)) missing += std::string(test) + " ";
        }
        checks.result(p.what, missing.empty() ? "" : "not passed: " + missing);
    }
}

// ---------------------------------------------------------------------------
// netprobe

// What netprobe is run with: nothing at all.
Child start_netprobe() { return start("/bin/netprobe", {}, {}); }

// The value of a field of a /proc/PID/status, "" when it has none.
std::string status_field(const std::string& status, const std::string& name) {
    const std::string key = "\n" + name + ":\t";
    const std::size_t at = status.find(key);
    if (at == std::string::npos) return "";
    const std::size_t from = at + key.size();
    return status.substr(from, status.find('\n', from) - from);
}

// The whole page from a server that stands for netprobe's host, its name in
// /etc/hosts and its CA the one in the trust store netprobe reads. The body
// trickles, so that netprobe is sampled while it waits, confined for good
// since it sent its request.
void whole_page(Checks& checks) {
    const std::string what = "netprobe fetches a whole page silently";
    const std::string confined = "netprobe, while it waits, shows NoNewPrivs: 1 and Seccomp: 2";
    std::string err;
    bool fetched = false;  // the first check has its line
    try {
        const nptest::TempDir dir;
        const nptest::TestPki pki(dir.path());
        err += write_file("/etc/hosts", hosts_file(true));
        err += write_file("/etc/ssl/certs/ca-certificates.crt", pki.ca_pem());
        nptest::ServerOptions tls;
        tls.tls = true;
        tls.cert = pki.issue("site", {host}, {});
        tls.port = 443;
        nptest::TestServer site(tls);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\n\r\n";
        site.route("/", {.bytes = head + nptest::page(1000), .drip = 3ms, .drip_from = head.size()});

        Child c = start_netprobe();
        if (c.pid < 0) throw std::runtime_error(error_text("cannot start /bin/netprobe"));
        const auto deadline = Clock::now() + probeTimeout + probeGrace;
        const bool asked = site.wait_requests(1, probeTimeout);
        const std::string status = asked ? read_file("/proc/" + std::to_string(c.pid) + "/status") : "";
        const Ended e = finish(c, deadline);

        if (e.timed_out) err += "killed after its time limit; ";
        if (!e.timed_out && !(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0)) err += describe(e.status) + "; ";
        if (!e.out.empty()) err += "printed '" + e.out + "'; ";
        if (site.requests().size() != 1) err += std::to_string(site.requests().size()) + " requests, not 1; ";
        checks.result(what, err);
        fetched = true;

        const std::string nnp = status_field(status, "NoNewPrivs");
        const std::string seccomp = status_field(status, "Seccomp");
        std::string conf;
        if (!asked) conf = "the server never had its request";
        if (asked && nnp != "1") conf += "NoNewPrivs: '" + nnp + "'; ";
        if (asked && seccomp != "2") conf += "Seccomp: '" + seccomp + "'; ";
        checks.result(confined, conf);
    } catch (const std::exception& ex) {
        if (!fetched) checks.result(what, err + ex.what());
        checks.result(confined, fetched ? ex.what() : "not run");
    }
}

// No way to the host: it is in no hosts file, and no route leads to the
// name server.
void no_network(Checks& checks) {
    std::string err = write_file("/etc/hosts", hosts_file(false));
    std::string line;
    Child c = start_netprobe();
    if (c.pid < 0) return checks.result("netprobe without network", error_text("cannot start /bin/netprobe"));
    const Ended e = finish(c, Clock::now() + probeTimeout + probeGrace);
    const std::string prefix = std::string("Get \"") + url + "\": ";
    if (e.timed_out) err += "killed after its time limit; ";
    if (!e.timed_out && !(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 1)) err += describe(e.status) + "; ";
    if (e.out.empty() || e.out.find('\n') != e.out.size() - 1) {
        err += "printed not one line but '" + e.out + "'; ";
    } else {
        line = e.out.substr(0, e.out.size() - 1);
        if (line.rfind(prefix, 0) != 0) err += "the line does not begin with " + prefix + "; ";
        // The cause is libcurl's wording: it must name the host not found.
        if (line.find(host, prefix.size()) == std::string::npos)
            err += "the cause names no " + std::string(host) + "; ";
    }
    checks.result("netprobe without network prints one line and exits 1" + (line.empty() ? "" : ": " + line), err);
}

void power_off() {
    // The last line must reach the serial port before the machine is gone.
    tcdrain(STDOUT_FILENO);
    sync();
    reboot(RB_POWER_OFF);
}

}  // namespace

int main() {
    Checks checks;
    try {
        const std::string set = set_up();
        // The firmware's or the kernel's last output may have no line end.
        write_all(STDOUT_FILENO, "\n");
        checks.result("the machine is set up (proc, sysfs, devtmpfs, tmpfs, loopback)", set);
        std::string what;
        const std::string err = kernel(what);
        checks.result(what, err);
        confine_tests(checks);
        whole_page(checks);
        no_network(checks);
    } catch (const std::exception& e) {
        checks.result("the checks ran to their end", e.what());
    }
    checks.summary();
    power_off();
    // Should power-off fail, the kernel's panic at init's exit ends the
    // machine instead.
    return 1;
}
