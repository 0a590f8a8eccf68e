// The engine against a real sshd, in a network namespace of the test's own where the public test
// addresses live on loopback: the real server checks, and Ctrl-C at a question of the standalone
// program.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fixture.hpp"
#include "quolt/setup/engine.hpp"
#include "quolt/test_support/openssh.hpp"
#include "quolt/test_support/process.hpp"

namespace quolt::setup::testing {
namespace {

using namespace std::chrono_literals;

class EngineInNamespace : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
            GTEST_SKIP() << "needs root for a network namespace";
        }
        // This thread, and what it starts, now sees only the namespace: loopback with the test
        // address, no route out.
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
              std::vector<std::string>{"ip", "addr", "add", "192.0.0.9/32", "dev", "lo", "scope",
                                       "global"},
              std::vector<std::string>{"ip", "addr", "add", "192.0.0.10/32", "dev", "lo", "scope",
                                       "global"}}) {
            ASSERT_EQ(test_support::run_program(command).status, 0);
        }
    }

    // Waits, within a bound, until `path` holds `text`.
    static bool appears(const std::filesystem::path& path, const std::string& text) {
        for (int look = 0; look < 300; ++look) {
            if (read_file(path).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

TEST_F(EngineInNamespace, CtrlCAtTheHostKeyQuestion) {
    test_support::Sshd sshd({"ListenAddress 192.0.0.9"});
    const auto input = home() / "input";
    ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
    const char* bin = std::getenv("QUOLT_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    test_support::Process setup(
        {"sh", "-c", R"(exec "$@" <"$0" >"$0.out" 2>"$0.err")", input.string(),
         std::string(bin) + "/quoltvpn-setup", "--entry", "192.0.0.9", "--entry-ssh-port",
         std::to_string(sshd.port()), "--key", sshd.client_key().string(), "--update-list"},
        {}, {{"HOME", home().string()}});
    // Held open, so the question waits for an answer instead of meeting the end of input.
    std::ofstream answers(input);
    ASSERT_TRUE(appears(input.string() + ".out", "type YES: "))
        << read_file(input.string() + ".out");
    ASSERT_EQ(::kill(setup.pid(), SIGINT), 0);
    EXPECT_EQ(setup.wait_for(20s), 1);
    EXPECT_EQ(read_file(input.string() + ".err"), "ERROR: \n");
    EXPECT_NE(read_file(input.string() + ".out").find("New SSH host: [192.0.0.9]:"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(known_hosts()));
}

// The engine itself over real sessions with this machine as both servers: both pass the server
// checks, and the operator's "no" at the confirmation ends the run before anything is changed.
TEST_F(EngineInNamespace, RealServerChecksThenTheConfirmation) {
    test_support::Sshd sshd({"ListenAddress 192.0.0.9", "ListenAddress 192.0.0.10"});
    const auto port = std::to_string(sshd.port());
    Environment environment;
    environment.resources =
        std::filesystem::path(std::getenv("QUOLT_BIN_DIR")) / ".." / "share" / "quoltvpn";
    environment.installer = {"https://example.org/install_amneziawg.sh", std::string(64, 'a')};
    console.answers = {"YES", "YES", "no"};
    try {
        setup_main({"--entry", "192.0.0.9", "--exit", "192.0.0.10", "--entry-ssh-port", port,
                    "--exit-ssh-port", port, "--key", sshd.client_key().string(), "--clients", ""},
                   console, environment);
        ADD_FAILURE() << "went on";
    } catch (const Refusal& failure) {
        EXPECT_STREQ(failure.what(), "User cancelled installation");
    }
    std::vector<std::string> lines;
    for (const auto& event : console.of("info")) lines.push_back(event.text);
    for (const char* name : {"Entry", "Exit"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            std::string(name) + ": public IPv4 present on interface"),
                  lines.end())
            << ::testing::PrintToString(lines);
    }
    EXPECT_EQ(console.of("prompt").back().text, "Type INSTALL to proceed: ");
    const std::string trusted = read_file(known_hosts());
    for (const char* host : {"[192.0.0.9]:", "[192.0.0.10]:"}) {
        EXPECT_NE(trusted.find(host + port + " ssh-ed25519 "), std::string::npos) << trusted;
    }
}

}  // namespace
}  // namespace quolt::setup::testing
