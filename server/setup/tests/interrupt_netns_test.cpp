// The standalone program against a real sshd, in a network namespace of the test's own where the
// public test addresses live on loopback: Ctrl-C at a question ends the run with "ERROR: " and
// status 1, and leaves nothing behind.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "fixture.hpp"
#include "quolt/test_support/openssh.hpp"
#include "quolt/test_support/process.hpp"

namespace quolt::setup::testing {
namespace {

using namespace std::chrono_literals;

class InterruptInNamespace : public SessionTest {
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

TEST_F(InterruptInNamespace, CtrlCAtTheHostKeyQuestion) {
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

}  // namespace
}  // namespace quolt::setup::testing
