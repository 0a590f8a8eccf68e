/*
 * Tests tunnel control on a POSIX system, with a shell script in the place of pkexec that logs its
 * arguments and ends as environment variables tell it. The operation tests share a fixture that
 * stores a real profile and writes a helper file, then compare the exception's message and the
 * call log with what is expected. The remaining tests cover interface state, the reading of
 * Windows service output, the cutting of text and the search for the happ program, and need no
 * fixture.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <quolt/errors.hpp>
#include <quolt/store.hpp>
#include <quolt/tunnel.hpp>
#include <string>
#include <vector>

#include "desktop_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quolt::desktop_testing;
using quolt::tunnel::Action;
using quolt::tunnel::Privileged;

// A data folder with one stored profile, a trusted system helper, and the fake pkexec first on
// the search path.
class OperateTest : public ::testing::Test {
  protected:
    // The helper file belongs to the user who runs the tests, and helper_trusted asks for user 0,
    // so the tests that expect a started helper have to run as root. The chown calls further down
    // need that as well.
    void SetUp() override {
        fs::create_directories(bin());
        write_file(bin() / "pkexec", fake_pkexec, 0755);
        // Blanks and a semicolon in the folder: only separate arguments keep this path whole.
        data_ = temp_.path() / "data; touch pwned" / "QuoltVPN";
        // save_profile returns the profile's id, and the stored file is named after it.
        profile_ = data_ / (quolt::store::save_profile(data_, profile_text(1), "home") + ".conf");
        privileged_.helper = temp_.path() / "linux_helper.py";
        write_file(privileged_.helper, "# helper\n", 0755);
        privileged_.limit = std::chrono::milliseconds(20000);
    }

    fs::path bin() const { return temp_.path() / "bin"; }
    fs::path calls() const { return temp_.path() / "calls"; }
    // emplace keeps a key that is already there, so a test that passes its own PATH or log path
    // wins over these defaults.
    ScopedEnvironment environment(std::map<std::string, std::optional<std::string>> values) {
        values.emplace("PATH", bin().string() + ":/usr/bin:/bin");
        values.emplace("QUOLT_FAKE_CALLS", calls().string());
        return ScopedEnvironment(values);
    }
    // The message of the failure of `operation`, or "(none)".
    static std::string failure(const std::function<void()>& operation) {
        try {
            operation();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(none)";
    }

    TempDir temp_;
    fs::path data_;
    fs::path profile_;
    Privileged privileged_;
};

// Both traps of the setup are active here. The fake pkexec exits with 1 if it sees QUOLT_TOKEN,
// which would make operate throw, and a shell that parsed the profile path would run the "touch
// pwned" in its folder name.
TEST_F(OperateTest, RunsTheHelperThroughPkexecWithSeparateArguments) {
    // The window may host a control service whose owner token comes from the environment.
    auto env = environment({{"QUOLT_TOKEN", std::string(40, 't')}});
    for (const Action action : {Action::up, Action::down}) {
        quolt::tunnel::operate(action, profile_, privileged_);
    }
    // The log holds what follows the program name, so pkexec itself is not in the lists.
    const std::vector<std::vector<std::string>> expected{
        {"/usr/bin/python3", privileged_.helper.string(), "up", profile_.string()},
        {"/usr/bin/python3", privileged_.helper.string(), "down", profile_.string()},
    };
    EXPECT_EQ(recorded_calls(calls()), expected);
    // A relative "touch pwned" would write to the working folder of the process, so that folder is
    // checked too.
    EXPECT_FALSE(fs::exists(temp_.path() / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

// Each case starts from a good helper, changes one thing about it, and expects helper_trusted and
// operate to agree on the result.
TEST_F(OperateTest, StartsNothingForAnUntrustedHelperOrAnInvalidProfile) {
    auto env = environment({});
    const fs::path elsewhere = temp_.path() / "elsewhere";
    fs::create_directory(elsewhere);
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool trusted;
    } cases[] = {
        {"root, 0755", [](const fs::path&) {}, true},
        {"group-writable", [](const fs::path& h) { fs::permissions(h, fs::perms(0775)); }, false},
        {"other-writable", [](const fs::path& h) { fs::permissions(h, fs::perms(0757)); }, false},
        {"owned by a user", [](const fs::path& h) { ASSERT_EQ(::chown(h.c_str(), 65534, 0), 0); },
         false},
        {"missing", [](const fs::path& h) { fs::remove(h); }, false},
        {"a folder",
         [](const fs::path& h) {
             fs::remove(h);
             fs::create_directory(h);
         },
         false},
        {"link to a trusted file",
         [&](const fs::path& h) {
             // Renaming keeps owner and mode, so the target still passes when it is reached
             // through the link.
             fs::rename(h, elsewhere / "real.py");
             fs::create_symlink(elsewhere / "real.py", h);
         },
         true},
        {"link to a user's file",
         [&](const fs::path& h) {
             fs::rename(h, elsewhere / "real.py");
             // Only the target changes hands; the new link still belongs to root, which shows that
             // the target's owner decides.
             ASSERT_EQ(::chown((elsewhere / "real.py").c_str(), 65534, 65534), 0);
             fs::create_symlink(elsewhere / "real.py", h);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have left a folder or a link here. Removing a link leaves its
        // target, so real.py is removed separately.
        fs::remove_all(privileged_.helper);
        fs::remove_all(elsewhere / "real.py");
        fs::remove(calls());
        write_file(privileged_.helper, "# helper\n", 0755);
        c.make(privileged_.helper);
        EXPECT_EQ(quolt::tunnel::helper_trusted(privileged_.helper), c.trusted);
        const std::string message =
            failure([&] { quolt::tunnel::operate(Action::up, profile_, privileged_); });
        EXPECT_EQ(message, c.trusted ? "(none)" : quolt::tunnel::helper_missing);
        // The fake pkexec creates the log on its first call, so the file's existence tells whether
        // anything was started.
        EXPECT_EQ(fs::exists(calls()), c.trusted);
    }

    // A stored file changed after the list was drawn is caught before anything starts.
    fs::remove(calls());
    // The helper is still the good one from the last step of setup or replaced by a case, but the
    // profile is read and validated before it is looked at, so the message names the directive.
    write_file(profile_, "[Interface]\nPostUp = touch /tmp/x\n", 0600);
    EXPECT_EQ(failure([&] { quolt::tunnel::operate(Action::up, profile_, privileged_); }),
              "Недопустимая директива: PostUp");
    EXPECT_FALSE(fs::exists(calls()));
}

TEST_F(OperateTest, FailureShowsTheLast400CharactersOfTheErrorOutput) {
    // 1000 Cyrillic letters, then a marker: the tail is cut at code points, never inside one.
    std::string noise;
    // Each of these letters takes two bytes in UTF-8, so a limit counted in bytes would keep only
    // half as many of them.
    for (int i = 0; i < 1000; ++i) noise += "ж";
    const std::string tail_marker = "engine: permission denied\n";
    std::string expected_tail;
    // The marker has 26 characters, which leaves 374 letters to fill the 400.
    for (int i = 0; i < 400 - static_cast<int>(tail_marker.size()); ++i) expected_tail += "ж";
    expected_tail += tail_marker;

    // Status 0 succeeds even with text on the error output. With a failing status the message is
    // the fixed text plus the tail, and the fixed text alone when nothing was printed.
    const struct {
        std::optional<std::string> status, error_output;
        std::string message;
    } cases[] = {
        {"0", "warnings are not failures", "(none)"},
        {"126", noise + tail_marker, std::string(quolt::tunnel::operation_failed) + expected_tail},
        {"1", "short\n", std::string(quolt::tunnel::operation_failed) + "short\n"},
        {"127", std::nullopt, std::string(quolt::tunnel::operation_failed)},
    };
    for (const auto& c : cases) {
        auto env =
            environment({{"QUOLT_FAKE_STATUS", c.status}, {"QUOLT_FAKE_STDERR", c.error_output}});
        EXPECT_EQ(failure([&] { quolt::tunnel::operate(Action::down, profile_, privileged_); }),
                  c.message)
            << *c.status;
    }
}

TEST_F(OperateTest, TimeLimitAndAMissingPkexecAreFailures) {
    // Far below the 30 seconds that the fake pkexec sleeps, so the limit is what ends the wait.
    privileged_.limit = std::chrono::milliseconds(300);
    {
        auto env = environment({{"QUOLT_FAKE_SLEEP", "30"}});
        EXPECT_THROW(quolt::tunnel::operate(Action::up, profile_, privileged_),
                     quolt::TimeoutError);
    }
    // Built without environment(), so the fake is not on this PATH; the folder named here is not
    // created. Profile and helper both pass, and the failure comes from starting pkexec.
    auto env = ScopedEnvironment({{"PATH", (temp_.path() / "empty").string()}});
    const std::string message =
        failure([&] { quolt::tunnel::operate(Action::up, profile_, privileged_); });
    EXPECT_EQ(message, "pkexec: No such file or directory");
}

// Only the entry's presence counts: the same folder answers for both protocols, and an id without
// an entry is down.
TEST(TunnelState, InterfaceUpWhenTheInterfaceEntryExists) {
    TempDir net;
    fs::create_directory(net.path() / "quolt0badc0de");
    const quolt::tunnel::StateQuery query{net.path()};
    EXPECT_TRUE(quolt::tunnel::interface_up("quolt0badc0de", "wg", query));
    EXPECT_TRUE(quolt::tunnel::interface_up("quolt0badc0de", "awg", query));
    EXPECT_FALSE(quolt::tunnel::interface_up("quolt12345678", "wg", query));
    EXPECT_TRUE(quolt::tunnel::interface_up("lo", "wg", {}));  // the real /sys/class/net
}

// Both functions are plain text handling outside the Windows file, so they can be tested on this
// system.
TEST(TunnelState, WindowsServiceQueryOutput) {
    EXPECT_EQ(quolt::tunnel::service_name("quolt0badc0de", "awg"), "AmneziaWGTunnel$quolt0badc0de");
    EXPECT_EQ(quolt::tunnel::service_name("quolt0badc0de", "wg"), "WireGuardTunnel$quolt0badc0de");
    const std::string running =
        "\r\nSERVICE_NAME: WireGuardTunnel$quolt0badc0de \r\n"
        "        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
        "        STATE              : 4  RUNNING \r\n"
        "                                (STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)\r\n"
        "        WIN32_EXIT_CODE    : 0  (0x0)\r\n";
    // The last case gives its length, 8, because the NUL would otherwise end the literal. Its
    // first colon fails at the NUL and the search goes on to the second, where "\r\n" counts as
    // white space before the 4.
    const struct {
        std::string output;
        bool running;
    } cases[] = {
        {running, true},
        {"        STATE              : 1  STOPPED \r\n", false},
        {"        STATE              : 2  START_PENDING \r\n", false},
        {"STATE :\t4\tRUNNING", true},
        {"STATE :4 RUNNING", false},  // no white space before the 4
        {"STATE : 4", false},         // nothing after the 4
        {"STATE : 44 ", false},
        {"STATE  4  RUNNING", false},  // no colon
        {"[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\n"
         "The specified service does not exist as an installed service.\r\n",
         false},
        {std::string("A : \0 4 ", 8) + "B :\r\n4\n", true},  // bytes, a NUL included
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quolt::tunnel::service_running(c.output), c.running) << c.output;
    }
}

TEST(TextTail, CutsAtCodePointsAndReplacesBrokenBytes) {
    EXPECT_EQ(quolt::tunnel::text_tail("abc", 400), "abc");
    EXPECT_EQ(quolt::tunnel::text_tail("abcdef", 2), "ef");
    // The last two characters take two and four bytes, so six bytes are kept.
    EXPECT_EQ(quolt::tunnel::text_tail("ab\xD0\xB6\xF0\x9F\x98\x80", 2),
              "\xD0\xB6\xF0\x9F\x98\x80");
    // 0xFF cannot start a character and 0xD0 lacks its second byte; each becomes its own mark, and
    // the blank is the third character.
    EXPECT_EQ(quolt::tunnel::text_tail("ok \xFF\xD0", 3), " \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(HappClient, FirstExecutableOnTheSearchPath) {
    TempDir temp;
    const fs::path first = temp.path() / "first";
    const fs::path second = temp.path() / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    write_file(first / "happ", "#!/bin/sh\n", 0644);  // not executable: skipped
    write_file(second / "happ", "#!/bin/sh\n", 0755);
    {
        // The leading colon makes an empty entry, which the search must pass over.
        auto env = ScopedEnvironment({{"PATH", ":" + first.string() + ":" + second.string()}});
        EXPECT_EQ(quolt::tunnel::happ_client(), second / "happ");
    }
    auto env = ScopedEnvironment({{"PATH", first.string()}});
    EXPECT_EQ(quolt::tunnel::happ_client(), std::nullopt);
}

}  // namespace
