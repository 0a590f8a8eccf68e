/*
 * Checks the installation of AmneziaWG by a script that may reboot the server between its stages.
 * A FakeServer answers the exact shell commands listed below, and the queue in `stages` decides
 * how a run of the installer ends and what changes on the server right after it. The tests then
 * compare the transcript of commands, the pauses recorded by the pacer and the info messages. The
 * command texts must equal those that install_awg sends, since the replies are looked up by them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "engine_fixture.hpp"
#include "fake_server.hpp"
#include "quolt/setup/install_awg.hpp"

namespace quolt::setup::testing {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Status 0 needs both a config file with content and an active service. The tests switch this
// reply to turn the server from not ready to ready.
constexpr const char* kReady =
    "test -s /etc/amnezia/amneziawg/awg0.conf && systemctl is-active -q awg-quick@awg0";
constexpr const char* kCurl =
    "command -v curl >/dev/null || (apt-get update -qq && apt-get install -y curl ca-certificates)";
// test -s turns an empty download into a failure, and the two time limits keep a stalled one from
// hanging.
constexpr const char* kFetch =
    "mkdir -p /root/awg && curl -fLSs --connect-timeout 15 --max-time 180 -o "
    "/root/awg/install_amneziawg.sh 'https://example.org/v6.2.1/install_amneziawg.sh?raw=1' && "
    "test -s /root/awg/install_amneziawg.sh";
// sha256sum -c - reads the digest, two spaces and the path from its input. The digest must be the
// one set in `installer`.
constexpr const char* kVerify =
    "printf '%s  %s\\n' 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff "
    "/root/awg/install_amneziawg.sh | sha256sum -c -";
// [.] matches a plain dot, but the pattern's own text doesn't match it, so grep can't find its own
// command line. -s silences errors for processes that end meanwhile, and -a treats the
// null-separated cmdline as text.
constexpr const char* kBusy = "grep -qsa 'install_amneziawg[.]sh' /proc/[0-9]*/cmdline";
// Seconds since process 1 started, which tells how long ago the server booted.
constexpr const char* kInitAge = "ps -o etimes= -p 1";
// The ssh port comes from the server object; subnet, port and protocol come from the options in
// install().
constexpr const char* kInstaller =
    "bash /root/awg/install_amneziawg.sh --yes --disallow-ipv6 --route-all --protocol=3.1 "
    "--subnet=172.16.61.1/24 --ssh-port=2222 --port=51821 --keep-packages";

std::string run(const char* command) {
    return std::string("run ") + command;
}
// A check step ends the installation when it fails, as the digest test shows, whereas install_awg
// itself weighs the status of a run step.
std::string check(const char* command) {
    return std::string("check ") + command;
}

class InstallAwg : public EngineTest {
  protected:
    // The starting point is a server that isn't ready and has no earlier installer running.
    InstallAwg() : server("Exit", "192.0.0.10", 2222) {
        server.reply_exact(kReady, {1, ""});
        server.reply_exact(kBusy, {1, ""});
        server.reply_with(kInstaller, [this](FakeServer&, std::string_view) {
            // A result without a status stands for a lost connection.
            if (stages.empty()) return RunResult{std::nullopt, ""};
            auto [result, then] = stages.front();
            // The entry leaves the queue before `then` runs, and `then` runs before the result is
            // returned, so its changes are in place for the very next probe.
            stages.pop_front();
            then();
            return result;
        });
    }

    void install() {
        Context ctx = context();
        install_awg(ctx, server, {.subnet = "172.16.61.1/24", .udp_port = 51821, .protocol = "3.1"},
                    installer, pacer);
    }
    // The readiness probe answers `status` from now on.
    void ready_from_now(int status) { server.reply_exact(kReady, {status, ""}); }
    // The installer's next run ends with `result`, and then has `then` happen. Runs beyond the
    // scripted ones lose the connection.
    void next_stage(
        RunResult result, std::function<void()> then = [] {}) {
        stages.emplace_back(std::move(result), std::move(then));
    }
    std::vector<std::string> infos() const {
        std::vector<std::string> lines;
        for (const auto& event : console.of("info")) lines.push_back(event.text);
        return lines;
    }

    FakeServer server;
    Installer installer{"https://example.org/v6.2.1/install_amneziawg.sh?raw=1",
                        "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"};
    JumpingPacer pacer;
    std::deque<std::pair<RunResult, std::function<void()>>> stages;
};

TEST_F(InstallAwg, LeavesAReadyServerAlone) {
    ready_from_now(0);
    install();
    EXPECT_EQ(server.transcript(), Lines{run(kReady)});
    EXPECT_EQ(infos(), Lines{"Exit: AmneziaWG already running; not overwriting it"});
}

TEST_F(InstallAwg, RunsStagesAcrossLostConnectionsAndRequestedReboots) {
    next_stage({std::nullopt, "stage one\n"});  // the installer rebooted the server under us
    // The installer asked for a reboot: status 1, then the server goes away.
    next_stage({1, "rebooting\n"}, [this] { server.reply_exact(kInitAge, {std::nullopt, ""}, 1); });
    // Status 1 again, and the server is back before the first look: its init is 3 s old, younger
    // than the 5 s since the stage ended.
    next_stage({1, "rebooting\n"}, [this] { server.reply_exact(kInitAge, {0, "    3\n"}, 1); });
    next_stage({0, "done\n"}, [this] { ready_from_now(0); });
    install();
    // The preparation runs once; after it each stage probes readiness, looks for an earlier run
    // and starts the installer. A lost connection leads straight to wait_online, while status 1
    // first asks for the age of init to tell a reboot from a failure. After status 0 only
    // readiness is probed.
    EXPECT_EQ(server.transcript(),
              (Lines{run(kReady), check(kCurl), check(kFetch), check(kVerify), run(kReady),
                     run(kBusy), run(kInstaller), "wait_online", run(kReady), run(kBusy),
                     run(kInstaller), run(kInitAge), "wait_online", run(kReady), run(kBusy),
                     run(kInstaller), run(kInitAge), "wait_online", run(kReady), run(kBusy),
                     run(kInstaller), run(kReady), run(kReady)}));
    EXPECT_EQ(infos(), (Lines{"Exit: fetching pinned AmneziaWG installer v6.2.1",
                              "Exit: installation stage 1", "Exit: installation stage 2",
                              "Exit: installation stage 3", "Exit: installation stage 4",
                              "Exit: AWG0 active"}));
    // A stage may cut its own connection by rebooting, so the call has to allow that. With no
    // earlier run to wait for, it gets the full 2400 s.
    for (const auto& call : server.calls()) {
        if (call.target != kInstaller) continue;
        EXPECT_TRUE(call.options.display);
        EXPECT_TRUE(call.options.allow_disconnect);
        EXPECT_EQ(call.options.timeout, 2400s);
    }
    for (const auto& call : server.calls()) {
        if (call.kind == Call::Kind::wait_online) {
            EXPECT_EQ(call.limit, 480s);
        }
    }
}

TEST_F(InstallAwg, ReadinessProbeThatCannotConnectMeansNotReady) {
    bool probe_fails = false;
    // The predicate clears its own flag, so exactly one readiness probe throws, the first after
    // stage one. With the flag left set, the later probes would throw too.
    server.fail_on(
        [&](const Call& call) {
            if (!probe_fails || call.target != kReady) return false;
            probe_fails = false;
            return true;
        },
        std::make_exception_ptr(SshError("Exit: connection refused")));
    next_stage({0, ""}, [&] { probe_fails = true; });
    next_stage({0, ""}, [this] { ready_from_now(0); });
    install();
    const auto transcript = server.transcript();
    EXPECT_EQ(std::count(transcript.begin(), transcript.end(), run(kInstaller)), 2);
    // The failed probe costs one pause of 8 s, and then the second stage starts.
    EXPECT_EQ(pacer.pauses, (std::vector<std::chrono::milliseconds>{8s}));
    EXPECT_EQ(infos().back(), "Exit: AWG0 active");
}

TEST_F(InstallAwg, FailedStageWhileTheServerStaysUpIsReportedWithTheOutputTail) {
    // The tail expected below has 1 + 3998 + 1 = 4000 characters but 4001 bytes, because its first
    // character takes two. A cut at 4000 bytes would split that character.
    const std::string output = std::string(5000, 'a') + "\xD0\xAF" + std::string(3998, 'z') + "!";
    next_stage({2, output});
    server.reply_exact(kInitAge, {0, "  86400\n"});  // up for a day: it never rebooted
    try {
        install();
        ADD_FAILURE() << "installed";
    } catch (const Refusal& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "Exit: upstream installer returned 2.\n\xD0\xAF" + std::string(3998, 'z') + "!");
    }
    // The server was given its grace to go away, probed every 5 seconds.
    EXPECT_EQ(pacer.pauses, std::vector<std::chrono::milliseconds>(12, 5s));
    // Twelve pauses of 5 s make one minute, and the last look at init still shows a server that
    // never went away.
    EXPECT_EQ(server.transcript().back(), run(kInitAge));
}

TEST_F(InstallAwg, GivesUpAfterFiveStages) {
    try {
        // Nothing is scripted, so the five runs all lose the connection and the server never
        // becomes ready.
        install();
        ADD_FAILURE() << "installed";
    } catch (const Refusal& failure) {
        EXPECT_STREQ(failure.what(),
                     "Exit: AmneziaWG was not ready after five stages. Inspect /root/awg/");
    }
    const auto transcript = server.transcript();
    EXPECT_EQ(std::count(transcript.begin(), transcript.end(), run(kInstaller)), 5);
    EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "wait_online"), 5);
    // The fifth stage pauses as well before the installation gives up.
    EXPECT_EQ(pacer.pauses, std::vector<std::chrono::milliseconds>(5, 8s));
}

TEST_F(InstallAwg, WaitsForAnEarlierInstallerRunWithinTheStageLimit) {
    // The server is busy for two looks; after that the fixture's status 1 applies again.
    server.reply_exact(kBusy, {0, ""}, 2);
    next_stage({0, ""}, [this] { ready_from_now(0); });
    install();
    EXPECT_EQ(pacer.pauses, (std::vector<std::chrono::milliseconds>{8s, 8s}));
    const auto& calls = server.calls();
    auto installer_run = std::find_if(calls.begin(), calls.end(),
                                      [](const Call& call) { return call.target == kInstaller; });
    ASSERT_NE(installer_run, calls.end());
    // The wait is taken from the stage's limit: two pauses of 8 s leave 2384 s for the installer.
    EXPECT_EQ(installer_run->options.timeout, 2400s - 16s);
    EXPECT_EQ(infos()[2], "Exit: waiting for an earlier installer run to end");

    // One that never ends stops the stage without a second installer.
    server.reply_exact(kBusy, {0, ""});
    // The first part left the server ready, which would end install() at its first probe.
    ready_from_now(1);
    auto installer_runs = [this] {
        const auto transcript = server.transcript();
        return std::count(transcript.begin(), transcript.end(), run(kInstaller));
    };
    // The transcript spans both installations, so only the change in this count matters.
    const auto runs_before = installer_runs();
    EXPECT_THROW(install(), Refusal);
    EXPECT_EQ(installer_runs(), runs_before);
}

TEST_F(InstallAwg, DigestMismatchStopsBeforeTheInstallerRuns) {
    server.reply(kVerify, {1, "sha256sum: WARNING: 1 computed checksum did NOT match\n"});
    EXPECT_THROW(install(), Refusal);
    EXPECT_EQ(server.transcript().back(), check(kVerify));

    // Without a digest the installation stops right after the readiness probe, before the
    // download, even though the verify command would now succeed.
    installer.sha256.clear();
    server.reply(kVerify, {0, ""});
    EXPECT_THROW(install(), Refusal);
    EXPECT_EQ(server.transcript().back(), run(kReady));
}

}  // namespace
}  // namespace quolt::setup::testing
