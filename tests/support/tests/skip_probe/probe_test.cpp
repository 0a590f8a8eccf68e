// One test that passes, one that skips on purpose, one that is disabled.
#include <gtest/gtest.h>

TEST(Probe, Runs) {
    EXPECT_EQ(2 + 2, 4);
}

TEST(Probe, Skips) {
    GTEST_SKIP() << "the probe skips on purpose";
}

TEST(Probe, DISABLED_Off) {
    FAIL() << "a disabled test ran";
}
