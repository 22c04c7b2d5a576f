#pragma once

namespace tq::test {

// Whether this Windows process runs under Wine, which has gaps real Windows
// does not; tests that Wine cannot show are skipped there, never on Windows.
// Always false elsewhere.
bool running_under_wine();

}  // namespace tq::test

// Skips the current test under Wine, saying why.
#define TQ_SKIP_UNDER_WINE(why)                                   \
    do {                                                          \
        if (::tq::test::running_under_wine()) GTEST_SKIP() << why; \
    } while (false)
