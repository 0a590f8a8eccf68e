// The self-test against stand-in workers: small shell scripts that answer as a broken build's
// worker would. The real program's worker is tested from an install (selftest_install.sh).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <quolt/errors.hpp>
#include <quolt/files.hpp>
#include <quolt/selftest.hpp>
#include <quolt/test_support/environment.hpp>
#include <quolt/test_support/temp_dir.hpp>
#include <string>
#include <vector>

namespace quolt::selftest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScopedEnvironment;
using test_support::TempDir;
using ::testing::HasSubstr;

// The three lines that run() prints before it judges the worker. A worker that fails leaves
// exactly this text, and a pass adds the result line after it.
constexpr const char* progress =
    "self-test: controller import\n"
    "self-test: controller started\n"
    "self-test: isolated worker\n";
constexpr const char* result =
    "{\"status\": \"ok\", \"control_http\": \"ok\", \"isolated_worker\": \"ok\"}\n";

// A token the service accepts: 40 characters.
const std::string long_token(40, 't');

// What one call of run() did: everything it printed to standard output, and the exception it
// threw, null when it returned normally.
struct Outcome {
    std::string out;
    std::exception_ptr failure;
};

// "Kind: message", then " <- Kind: message" for each failure it wraps.
std::string describe(std::exception_ptr failure) {
    std::string text;
    // Each turn rethrows one layer to learn its type. inner stays null unless that layer wraps
    // another failure, so the loop ends at the innermost one.
    while (failure) {
        std::exception_ptr inner;
        try {
            std::rethrow_exception(failure);
        } catch (const Error& caught) {
            text += std::string(text.empty() ? "" : " <- ") + caught.kind() + ": " + caught.what();
            // std::throw_with_nested throws an object that is both the given error and a
            // std::nested_exception, so this cast finds the wrapped failure; for a plain error it
            // gives null and the chain ends.
            if (auto* nested = dynamic_cast<const std::nested_exception*>(&caught))
                inner = nested->nested_ptr();
        } catch (const std::exception& caught) {
            text += std::string(text.empty() ? "" : " <- ") + "other: " + caught.what();
        }
        failure = inner;
    }
    return text;
}

// Points TMPDIR at a folder of the test's own, so that the private folder run() makes there can be
// seen by left_over(), and starts without an owner token. The scripts report into work_, which
// lies outside that folder and therefore outlives the run.
class SelfTest : public ::testing::Test {
  protected:
    // A stand-in worker: `body` after the shell's first line, in an executable file.
    fs::path worker(const std::string& body) {
        const fs::path path = work_ / "worker.sh";
        // Each call writes the same worker.sh, so a test that loops over several bodies replaces
        // the script of the case before. Mode 0700 lets the self-test start it directly as a
        // program.
        files::write_atomic(path, "#!/bin/sh\n" + body, 0700, files::Durability::no_sync,
                            files::ExistingMode::replace);
        return path;
    }

    Outcome run_with(const fs::path& program, std::chrono::milliseconds limit = worker_limit) {
        Outcome outcome;
        ::testing::internal::CaptureStdout();
        // Whatever run() throws is kept, so the capture is always ended below; GoogleTest allows
        // only one capture of standard output at a time.
        try {
            run(resources_.path(), program, limit);
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        outcome.out = ::testing::internal::GetCapturedStdout();
        return outcome;
    }

    // What the self-test left in the temporary location: nothing, whatever happened.
    std::vector<std::string> left_over() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(temporary_.path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::string seen(const std::string& name) const { return files::read(work_ / name); }

    TempDir temporary_;  // TMPDIR while the test runs
    TempDir work_;       // the stand-in worker and what it reports
    TempDir resources_;  // the service serves no file here
    // Must stay below temporary_: members are initialized in the order of declaration, and this
    // one reads its path.
    ScopedEnvironment environment_{
        {{"TMPDIR", temporary_.path().string()}, {"QUOLT_TOKEN", std::nullopt}}};
};

// The worker gets one argument and the empty deployment, never the owner token, and runs while
// the service's private folder exists; its last line decides, blank lines and CR LF aside.
TEST_F(SelfTest, PassesWhenTheWorkerRefusesTheEmptyDeployment) {
    const std::string seen_folder = work_.path().string();
    // The cat ends only when the self-test closes the worker's input. ${QUOLT_TOKEN-unset} prints
    // "unset" only for a variable that does not exist; an empty one would give an empty line. The
    // complete event is followed by an empty line and one of two spaces, which trimming removes,
    // and exit 1 shows that the exit status does not count.
    const fs::path program =
        worker("printf '%s\\n' \"$#\" \"$1\" > '" + seen_folder +
               "/arguments'\n"
               "cat > '" +
               seen_folder +
               "/request'\n"
               "printf '%s\\n' \"${QUOLT_TOKEN-unset}\" > '" +
               seen_folder +
               "/token'\n"
               "for folder in \"$TMPDIR\"/*; do\n"
               "  basename \"$folder\"; stat -c %a \"$folder\"; ls -A \"$folder\"\n"
               "done > '" +
               seen_folder +
               "/temporary'\n"
               "printf '{\"event\": \"log\", \"text\": \"checking\"}\\r\\n'\n"
               "printf '{\"event\": \"complete\", \"status\": \"failed\", \"text\": "
               "\"no\"}\\r\\n\\n  \\n'\n"
               "exit 1\n");
    // In the second round the service takes the token from this process's environment, while
    // run_worker() erases it from the child's copy, so the script must report "unset" both times.
    for (const std::optional<std::string>& token : {std::optional<std::string>(), {long_token}}) {
        SCOPED_TRACE(token ? "with QUOLT_TOKEN" : "without QUOLT_TOKEN");
        ScopedEnvironment with_token({{"QUOLT_TOKEN", token}});
        const Outcome outcome = run_with(program);
        ASSERT_FALSE(outcome.failure) << describe(outcome.failure);
        EXPECT_EQ(outcome.out, std::string(progress) + result);
        EXPECT_EQ(seen("arguments"), "1\n--provision-worker\n");
        EXPECT_EQ(seen("request"), "{\"deployment\": {}}\n");
        EXPECT_EQ(seen("token"), "unset\n");
        // One private folder; the service made its own token there only when none was given.
        const std::string temporary = seen("temporary");
        EXPECT_THAT(temporary, ::testing::StartsWith("quolt-selftest-"));
        EXPECT_THAT(temporary, HasSubstr("\n700\n"));
        // Compares two truths: without a token control.token must be listed (true == true), with
        // one it must not (false == false).
        EXPECT_EQ(temporary.find("control.token") != std::string::npos, !token) << temporary;
        EXPECT_THAT(left_over(), ::testing::IsEmpty());
    }
}

// The cases lead to the different refusals of check_worker_result(). "success" and "not JSON"
// print a proper refusal first, which proves that only the last line decides. Several scripts
// never read their input; a failed write to them is ignored, and their output is still judged.
TEST_F(SelfTest, FailsOnAWorkerThatDoesNotRefuse) {
    const struct {
        const char* name;
        std::string body;
        std::string failure;
    } cases[] = {
        {"success",
         "cat > /dev/null\n"
         "echo '{\"event\": \"complete\", \"status\": \"failed\"}'\n"
         "echo '{\"event\": \"complete\", \"status\": \"success\"}'\n",
         "ValidationError: The isolated worker reported success on an empty deployment"},
        {"silent", "exit 0\n", "ValidationError: The isolated worker printed nothing"},
        {"only blank lines and an error", "printf ' \\n\\n'; echo 'no worker here' >&2; exit 2\n",
         "ValidationError: The isolated worker printed nothing; its error output ends with: no "
         "worker here"},
        {"not JSON", "echo '{\"event\": \"complete\", \"status\": \"failed\"}'; echo Traceback\n",
         "ValidationError: The isolated worker's last line is not JSON: Traceback"},
        {"not an object", "echo '[\"complete\", \"failed\"]'\n",
         "ValidationError: The isolated worker's last line is not a JSON object"},
        {"another event", "echo '{\"event\": \"log\", \"status\": \"failed\"}'\n",
         "ValidationError: The isolated worker did not end with a failed complete event: "
         "{\"event\": \"log\", \"status\": \"failed\"}"},
        {"no status", "echo '{\"event\": \"complete\"}'\n",
         "ValidationError: The isolated worker did not end with a failed complete event"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run_with(worker(c.body));
        ASSERT_TRUE(outcome.failure);
        // Only the start is compared, because some messages go on with an excerpt: "not an object"
        // is followed by the line itself.
        EXPECT_THAT(describe(outcome.failure), ::testing::StartsWith(c.failure));
        EXPECT_EQ(outcome.out, progress);
        EXPECT_THAT(left_over(), ::testing::IsEmpty());
    }
}

TEST_F(SelfTest, FailsWhenTheWorkerCannotStart) {
    const Outcome outcome = run_with(work_ / "no-such-worker");
    // The outer error is the self-test's own, the inner one comes from starting the process; its
    // text is the system's, so only its kind is checked.
    EXPECT_THAT(describe(outcome.failure),
                ::testing::StartsWith("OsError: The isolated worker could not be started <- "
                                      "OsError: "));
    EXPECT_EQ(outcome.out, progress);
    EXPECT_THAT(left_over(), ::testing::IsEmpty());
}

// A worker past its limit is killed, not left behind: its process is gone when the test fails.
TEST_F(SelfTest, KillsAWorkerThatDoesNotEnd) {
    const fs::path pid_file = work_ / "pid";
    // exec turns the shell into sleep under the same process id. Without it the recorded id would
    // be the shell's and would say nothing about sleep.
    const fs::path program = worker("echo $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
    // 2s arrives as 2000 milliseconds, a whole number of seconds, so the message says "2 seconds".
    const Outcome outcome = run_with(program, 2s);
    EXPECT_EQ(describe(outcome.failure),
              "TimeoutError: The isolated worker did not end within 2 seconds and was stopped");
    EXPECT_EQ(outcome.out, progress);
    EXPECT_THAT(left_over(), ::testing::IsEmpty());
    const pid_t pid = std::stoi(files::read(pid_file));
    // Signal 0 only asks whether the process exists. A killed process that nobody has waited for
    // would still be found, so ESRCH shows that it was also reaped.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// A token that the service refuses ends the test after its first line; the worker never runs.
TEST_F(SelfTest, FailsOnAShortOwnerToken) {
    // 31 characters are refused, while the 40 of long_token are accepted.
    const std::string token(31, 's');
    ScopedEnvironment short_token({{"QUOLT_TOKEN", token}});
    const fs::path ran = work_ / "ran";
    const Outcome outcome = run_with(worker("touch '" + ran.string() + "'\n"));
    const std::string failure = describe(outcome.failure);
    EXPECT_EQ(failure, "ValidationError: Owner token is too short");
    // The refusal must not repeat the token, since failures are reported to whoever runs the test.
    EXPECT_EQ(failure.find(token), std::string::npos);
    EXPECT_EQ(outcome.out, "self-test: controller import\n");
    // The script's only act is to create this file, so its absence proves that the worker was not
    // started.
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_THAT(left_over(), ::testing::IsEmpty());
}

// Does without the fixture because TMPDIR must name a folder that does not exist. run() prints its
// first line before it makes its private folder, so that line still appears, and /bin/false is
// never started.
TEST(TemporaryLocation, FailsPlainlyWhenItIsMissing) {
    TempDir base;
    TempDir resources;
    ScopedEnvironment missing({{"TMPDIR", (base / "gone").string()}});
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(run(resources.path(), "/bin/false"), OsError);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "self-test: controller import\n");
}

}  // namespace
}  // namespace quolt::selftest
