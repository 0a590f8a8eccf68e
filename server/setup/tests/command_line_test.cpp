// The standalone program: exit statuses and what reaches each stream, for what it decides before
// any server is contacted.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine_fixture.hpp"
#include "quolt/test_support/process.hpp"

namespace quolt::setup::testing {
namespace {

// What one run of the program left behind: its exit status and the full text of each stream.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

class CommandLine : public EngineTest {
  protected:
    // The shell gives each stream its own file. Its script takes the two file paths as $1 and $2,
    // and shift 2 leaves the program with its arguments as "$@", so an argument with spaces stays
    // whole. The extra "sh" fills $0. The program is the last command, so the shell's status is
    // the program's own. Each run overwrites both files, so they must be read before the next one.
    Outcome setup(const std::vector<std::string>& args) {
        const char* bin = std::getenv("QUOLT_BIN_DIR");
        EXPECT_NE(bin, nullptr);
        std::vector<std::string> argv = {"/bin/sh",
                                         "-c",
                                         R"(out=$1 err=$2; shift 2; "$@" >"$out" 2>"$err")",
                                         "sh",
                                         (home() / "out").string(),
                                         (home() / "err").string(),
                                         std::string(bin) + "/quoltvpn-setup"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result =
            test_support::run_program(argv, std::chrono::seconds(60), {{"HOME", home().string()}});
        return {result.status, read_file(home() / "out"), read_file(home() / "err")};
    }
};

TEST_F(CommandLine, StatusesAndStreams) {
    // One network short of the 100 in the other list, so the count is what gets this one refused.
    const auto ninety_nine = home() / "ninety-nine.json";
    write_file(ninety_nine, list_json(distinct_networks(99)));
    const auto hundred = home() / "hundred.json";
    // A full list, so that the Happ case is refused for its port and not for its list.
    write_file(hundred, list_json(distinct_networks(100)));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // a part of standard output
        std::string err;  // a part of standard error
    };
    // The expected statuses fall into three groups: 0 for help, 2 for arguments that are rejected
    // as such, 1 for a run refused with an ERROR line.
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Automate two-VPS AmneziaWG cascade", ""},
        {{"-h"}, 0, "--switch-link", ""},
        {{"--entry", "10.0.0.5"}, 2, "", "Need a publicly routable IPv4 address"},
        {{"--entry", "192.0.0.9", "--nope"}, 2, "", "nope"},
        {{"--entry", "192.0.0.9", "--exit", "192.0.0.10", "--list", ninety_nine.string()},
         1,
         "",
         "ERROR: Invalid " + ninety_nine.string() + ": Unexpected number of networks: 99\n"},
        {{"--entry", "192.0.0.9", "--update-list", "--enable-auto-update"},
         1,
         "",
         "ERROR: Choose one maintenance action per invocation\n"},
        {{"--entry", "192.0.0.9", "--exit", "192.0.0.10", "--list", hundred.string(),
          "--enable-happ", "--happ-port", "8787", "--enable-panel"},
         1,
         "",
         "ERROR: --happ-port 8787 is the device panel's port; choose another port for Happ\n"},
    };
    for (const auto& c : cases) {
        // The checks below don't stop the loop, so a failure has to name the arguments it belongs
        // to.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Outcome outcome = setup(c.args);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_NE(outcome.out.find(c.out), std::string::npos) << outcome.out;
        EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
        // The word stands for the help text, which a refused run must keep out of standard output.
        if (c.status != 0) {
            EXPECT_EQ(outcome.out.find("options"), std::string::npos);
        }
    }
    // Nothing was contacted: no host key was ever shown or stored.
    EXPECT_FALSE(std::filesystem::exists(known_hosts()));
}

}  // namespace
}  // namespace quolt::setup::testing
