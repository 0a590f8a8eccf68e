#include "quolt/setup/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "fixture.hpp"
#include "quolt/errors.hpp"
#include "quolt/setup/happ.hpp"
#include "quolt/setup/panel.hpp"
#include "quolt/test_support/process.hpp"
#include "stage_fixture.hpp"

namespace quolt::setup::testing {
namespace {

// The wait command with the real ss and shell, in a network namespace of the test's own, against
// real listeners; systemctl is a stand-in that reports the main PID and the state it is told and
// counts how often the wait looked. Only a TCP listener of the unit's own main process counts,
// and the wait gives up after its number of looks.
TEST(ServingCommand, SeesOnlyTheUnitsOwnListener) {
    const std::string probe = R"py(
import os, socket, subprocess, sys, tempfile
stub = tempfile.mkdtemp(prefix="quolt-systemctl-")
with open(os.path.join(stub, "systemctl"), "w") as handle:
    handle.write("""#!/bin/sh
case "$1" in
  show) n=$(cat "$STUB_DIR/looks"); echo $((n + 1)) > "$STUB_DIR/looks"; echo "$STUB_MAINPID" ;;
  is-active)
    if [ "$(cat "$STUB_DIR/looks")" -gt "$STUB_INACTIVE_LOOKS" ]; then state=active; else state=activating; fi
    [ "$2" = -q ] || echo $state
    [ $state = active ] ;;
esac
""")
os.chmod(os.path.join(stub, "systemctl"), 0o755)
own = socket.socket()
own.bind(("127.0.0.1", 8787))
own.listen()
datagrams = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
datagrams.bind(("0.0.0.0", 9443))
other = subprocess.Popen([sys.executable, "-c", "import socket, sys\n"
                          "s = socket.socket(); s.bind(('0.0.0.0', 2443)); s.listen()\n"
                          "print('up', flush=True); sys.stdin.read()"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
assert other.stdout.readline() == "up\n"
pids = {"own": os.getpid(), "other": other.pid, "none": 0}
for case, command in zip(sys.argv[1::2], sys.argv[2::2]):
    who, inactive = case.split()
    with open(os.path.join(stub, "looks"), "w") as handle:
        handle.write("0")
    done = subprocess.run(["sh", "-c", command], capture_output=True, text=True, timeout=30,
                          env=dict(os.environ, PATH=stub + ":" + os.environ["PATH"],
                                   STUB_DIR=stub, STUB_MAINPID=str(pids[who]),
                                   STUB_INACTIVE_LOOKS=inactive))
    with open(os.path.join(stub, "looks")) as handle:
        looks = handle.read().strip()
    print(case, "->", done.returncode, looks, done.stdout.strip(), done.stderr.strip())
other.stdin.close()
other.wait(timeout=10)
)py";
    struct Case {
        std::string setup;  // whose main PID, and for how many looks the unit is not active yet
        int port;
        std::string outcome;  // status, looks, what the command printed
    };
    const std::string none = "no process of its own listens on TCP port ";
    const std::vector<Case> cases = {
        {"own 0", 8787, "0 1  "},
        {"own 1", 8787, "0 2  "},
        {"own 99", 8787, "1 2 quolt-test: activating, and " + none + "8787 "},
        {"own 0", 2443, "1 2 quolt-test: active, and " + none + "2443 "},
        {"other 0", 2443, "0 1  "},
        {"none 0", 8787, "1 2 quolt-test: active, and " + none + "8787 "},
        {"own 0", 9443, "1 2 quolt-test: active, and " + none + "9443 "},
        {"own 0", 8788, "1 2 quolt-test: active, and " + none + "8788 "},
    };
    std::vector<std::string> argv = {"unshare", "--net", "python3", "-c", probe};
    std::string expected;
    for (const auto& c : cases) {
        argv.push_back(c.setup);
        argv.push_back(serving_command("quolt-test", c.port, 2));
        expected += c.setup + " -> " + c.outcome + "\n";
    }
    const auto result = test_support::run_program(argv, std::chrono::seconds(60));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, expected);
}

// A stage whose service does not serve its port is not done: it stops with the unit's journal and
// what the wait saw, after the wait and the journal and before its closing line.
TEST(StartedServices, ThatDoNotServeStopTheirStageWithTheJournal) {
    struct Case {
        std::string name;
        std::string unit;
        int port;
        std::string seen;  // what the wait printed
        std::function<void(Context&, FakeServer&)> stage;
    };
    const std::vector<Case> cases = {
        {"panel agent that died", "rer-azezodo-panel", panel::kPort,
         "rer-azezodo-panel: failed, and no process of its own listens on TCP port 8787\n",
         [](Context& context, FakeServer& entry) { configure_panel(context, entry, false); }},
        {"Happ ingress that does not listen", "quolt-happ", 8443,
         "quolt-happ: active, and no process of its own listens on TCP port 8443\n",
         [](Context& context, FakeServer& entry) {
             configure_happ(context, entry, 8443, "www.example.com");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingConsole console;
        Context context{console, staged_resources()};
        FakeServer entry("Entry", "192.0.0.9");
        entry.files["/etc/rer-azezodo/state.json"] = {"{\"link\": \"awg\"}", 0600};
        entry.reply_exact(happ::port_test_command(8443), {1, ""});
        const std::string wait = serving_command(c.unit, c.port);
        const std::string journal = "journalctl -u " + c.unit + " -n 35 --no-pager || true";
        entry.reply_exact(wait, {1, c.seen});
        entry.reply_exact(journal, {0, std::string(3000, 'j') + "journal end\n"});
        try {
            c.stage(context, entry);
            ADD_FAILURE() << "no failure";
        } catch (const Refusal& failure) {
            EXPECT_EQ(failure.what(), c.unit + " is not serving TCP port " +
                                          std::to_string(c.port) + ". Entry log:\n" +
                                          std::string(2488, 'j') + "journal end\n\n" + c.seen);
        }
        const auto transcript = entry.transcript();
        ASSERT_GE(transcript.size(), 2u);
        EXPECT_EQ(transcript[transcript.size() - 2], "run " + wait);
        EXPECT_EQ(transcript.back(), "check " + journal);
        EXPECT_TRUE(console.events.empty()) << console.events.front();

        // The same stage passes once the wait does.
        entry.reply_exact(wait, {0, ""});
        c.stage(context, entry);
        EXPECT_EQ(entry.transcript().back(), "run " + wait);
        EXPECT_EQ(console.of("info").size(), 1u);
    }
}

}  // namespace
}  // namespace quolt::setup::testing
