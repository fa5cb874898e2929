// SPDX-License-Identifier: MIT
// What every end-to-end test that runs the real binary shares: the gate that
// keeps it inside scripts/sandbox, the sandbox's CA, and bind mounts in the
// sandbox's own mount namespace.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "child.h"
#include "e2e.h"

namespace e2e {

// Runs only inside scripts/sandbox: skips (or, under CI, fails) where the
// sandbox could not be made, and fails anywhere the real binary, which
// targets a public host, could reach another machine. Fixtures derived from
// it call SandboxTest::SetUp() first and return when it skipped or failed.
class SandboxTest : public testing::Test {
protected:
    void SetUp() override {
        if (const char* reason = std::getenv(kSkipReasonVar)) {
            if (must_run()) FAIL() << "under CI the end-to-end tests must run, but: " << reason;
            GTEST_SKIP() << reason;
        }
        const std::string problem = sandbox_problem();
        ASSERT_EQ(problem, "") << "refusing to run the real binary, which targets a public host";
        const char* cert = std::getenv("NETPROBE_SANDBOX_CA");
        const char* key = std::getenv("NETPROBE_SANDBOX_CA_KEY");
        ASSERT_TRUE(cert != nullptr && key != nullptr) << "scripts/sandbox names its CA in the environment";
        ca_cert_ = cert;
        ca_key_ = key;
    }

    bool stopped() const { return IsSkipped() || HasFatalFailure(); }

    // The sandbox's CA, trusted by the system inside it (PEM files).
    std::string ca_cert_;
    std::string ca_key_;
};

// Puts `source` over `target` for as long as it lives: only in this mount
// namespace, the sandbox's own.
class BindMount {
public:
    BindMount(const std::string& source, std::string target) : target_(std::move(target)) {
        if (mount(source.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error("cannot bind " + source + " over " + target_ + ": " + std::strerror(errno));
    }
    ~BindMount() { umount2(target_.c_str(), MNT_DETACH); }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

private:
    std::string target_;
};

}  // namespace e2e
