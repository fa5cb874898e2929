// SPDX-License-Identifier: MIT
// What the confinement's tests must know of the architecture they are built
// for, beyond what libseccomp tells.
#pragma once

namespace nptest {

// glibc makes its sockets through socketcall(2), not socket(2), on s390,
// s390x and 32-bit x86 (the direct calls came with Linux 4.3, later than
// the oldest kernel it supports). socketcall passes the family in memory,
// where no filter can read it, so confine() has no family rule there.
#if defined(__s390__) || defined(__i386__)
#define NPTEST_SOCKETS_THROUGH_SOCKETCALL 1
#else
#define NPTEST_SOCKETS_THROUGH_SOCKETCALL 0
#endif
inline constexpr bool socketsThroughSocketcall = NPTEST_SOCKETS_THROUGH_SOCKETCALL != 0;

}  // namespace nptest
