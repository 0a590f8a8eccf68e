// The skip rule of every GoogleTest program (quolt_test links this file into each one). With the
// environment variable CI set, a skipped test fails and names the skip's reason: a CI run proves
// only what it runs. Elsewhere a skip stays a skip, and CTest shows it as skipped because
// gtest_discover_tests reads "[  SKIPPED ]" in a test's output as CTest's skip.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class SkipRule : public testing::EmptyTestEventListener {
  public:
    // Read once, before any test runs: a test that changes the environment cannot change the rule.
    explicit SkipRule(bool ci) : ci_(ci) {}

  private:
    void OnTestEnd(const testing::TestInfo& test) override {
        if (!ci_) return;
        const testing::TestResult& result = *test.result();
        for (int i = 0; i < result.total_part_count(); ++i) {
            const testing::TestPartResult& part = result.GetTestPartResult(i);
            if (!part.skipped()) continue;
            // With a failure the test ends as "[  FAILED  ]": no "[  SKIPPED ]" line is left for
            // CTest to read as a skip, which it would take over the exit status.
            const bool placed = part.file_name() != nullptr;
            ADD_FAILURE_AT(placed ? part.file_name() : test.file(),
                           placed ? part.line_number() : test.line())
                << "skipped with CI set, where every test must run: " << reason(part);
        }
    }

    // GoogleTest runs no test at all after a skip in a global environment's SetUp, and prints
    // nothing that CTest reads as a skip: the program would pass.
    void OnEnvironmentsSetUpEnd(const testing::UnitTest& unit) override {
        const testing::TestResult& result = unit.ad_hoc_test_result();
        for (int i = 0; i < result.total_part_count(); ++i) {
            const testing::TestPartResult& part = result.GetTestPartResult(i);
            if (!part.skipped()) continue;
            if (ci_) {
                // Fatal, so that no test runs in an environment that could not be set up; each
                // test then ends through OnTestEnd above as failed.
                GTEST_FAIL_AT(part.file_name() ? part.file_name() : "(global environment)",
                              part.line_number())
                    << "skipped with CI set, where every test must run: " << reason(part);
            } else {
                std::printf("[  SKIPPED ] every test of this program: %s\n", reason(part).c_str());
                std::fflush(stdout);
            }
            return;
        }
    }

    static std::string reason(const testing::TestPartResult& part) {
        const std::string message = part.message();
        return message.empty() ? "(no reason given)" : message;
    }

    bool ci_;
};

bool ci_run() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

// Installed before main runs, so that programs with a main of their own carry the rule too.
const bool installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new SkipRule(ci_run()));
    return true;
}();

}  // namespace
