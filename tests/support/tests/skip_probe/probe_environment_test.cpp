// A global environment that skips on purpose: GoogleTest then runs no test of the program.
#include <gtest/gtest.h>

namespace {

class CannotSetUp : public testing::Environment {
    void SetUp() override { GTEST_SKIP() << "the probe's environment skips on purpose"; }
};

testing::Environment* const environment = testing::AddGlobalTestEnvironment(new CannotSetUp);

}  // namespace

TEST(ProbeEnvironment, NeverRuns) {
    FAIL() << "a test ran after its environment skipped";
}
