// Sessions against the scriptable test server: passwords, channels that end oddly, dropped
// connections, a server that goes away and comes back, keepalives and refused renames.
#include <thread>

#include "fixture.hpp"
#include "quolt/setup/remote.hpp"
#include "quolt/test_support/ssh_test_server.hpp"

namespace quolt::setup::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ExecReply;
using test_support::SshTestServer;

// Pairs the session fixture with one SshTestServer. Sessions are locals of the test body and the
// server is a member, so at the end of a test the sessions are destroyed first.
class RemoteServer : public SessionTest {
  protected:
    void start(SshTestServer::Options options) {
        // Tests that set only other options can still log in with "pw".
        if (options.password.empty()) options.password = "pw";
        server = std::make_unique<SshTestServer>(std::move(options));
        // The port and host key are known only once the server exists. Trusting the key here keeps
        // the host key question out of the events that tests compare.
        trust(server->port(), server->host_key().type, server->host_key().base64);
    }
    // A session that has already asked for the password once.
    std::unique_ptr<Remote> logged_in() {
        console.passwords = {"pw"};
        auto session = remote(server->port());
        session->connect();
        // Forgets the login's own messages, so a test can demand that later steps say nothing.
        console.events.clear();
        return session;
    }

    std::unique_ptr<SshTestServer> server;
};

TEST_F(RemoteServer, PasswordIsAskedOnceAndRememberedForTheSession) {
    start({});
    console.passwords = {"pw"};
    auto session = remote(server->port());
    session->connect();
    const std::vector<Event> asked = {
        {"info", "Authentication by SSH key failed on Entry (127.0.0.1)."},
        {"password", "root password for Entry: "},
    };
    EXPECT_EQ(console.events, asked);
    EXPECT_EQ(session->run("id -u").status, 0);

    // Both ways back in are covered: an explicit connect(false), and a run on a closed session,
    // which connects by itself.
    session->close();
    session->connect(false);
    session->close();
    EXPECT_EQ(session->run("id -u").status, 0);
    EXPECT_EQ(console.events, asked);
    // One attempt for each of the three logins: the first connect, connect(false), and the run
    // after the second close.
    EXPECT_EQ(server->password_attempts(), 3);

    // A wrong answer is tried once and fails.
    console = RecordingConsole();
    console.passwords = {"wrong"};
    // A new session remembers no password, so it has to ask, and the one wrong answer ends the
    // login.
    EXPECT_THROW(remote(server->port())->connect(), SshError);
    EXPECT_EQ(console.of("password").size(), 1u);
}

TEST_F(RemoteServer, ServerThatHangsUpDuringKeyAttemptsIsAskedForThePassword) {
    // Three default keys that the server refuses, and a limit of two attempts.
    fs::create_directories(home() / ".ssh");
    for (std::string type : {"ed25519", "ecdsa", "rsa"}) {
        test_support::make_ssh_key(home() / ".ssh" / ("id_" + type), type);
    }
    start({.key_attempts_before_hang_up = 2});
    console.passwords = {"pw"};
    auto session = remote(server->port());
    EXPECT_EQ(session->run("id -u").status, 0);
    const std::vector<Event> asked = {
        {"info", "Authentication by SSH key failed on Entry (127.0.0.1)."},
        {"password", "root password for Entry: "},
    };
    EXPECT_EQ(console.events, asked);
    // The keys use up the first connection, which the server ends after two attempts; the password
    // goes over a second one.
    EXPECT_EQ(server->connections(), 2);

    // Later connections go back to the remembered password without asking.
    session->close();
    session->connect(false);
    EXPECT_EQ(console.events, asked);
    // One attempt in the first login and one after the close. The remembered password still works
    // although the keys are there to be tried again.
    EXPECT_EQ(server->password_attempts(), 2);
}

// The server offers no plain password method, so the password has to travel as the answer to a
// keyboard-interactive prompt. Remembering it and failing after one wrong answer work as they do
// with the plain method.
TEST_F(RemoteServer, KeyboardInteractiveOnlyServerGetsThePassword) {
    start({.keyboard_interactive_only = true});
    console.passwords = {"pw"};
    auto session = remote(server->port());
    EXPECT_EQ(session->run("id -u").status, 0);
    EXPECT_EQ(console.of("password").size(), 1u);
    session->close();
    EXPECT_EQ(session->run("id -u").status, 0);
    EXPECT_EQ(server->password_attempts(), 2);

    console = RecordingConsole();
    console.passwords = {"wrong"};
    EXPECT_THROW(remote(server->port())->connect(), SshError);
    // The count belongs to the server and runs on across sessions: two good logins, then a single
    // wrong one that is not repeated.
    EXPECT_EQ(server->password_attempts(), 3);
}

TEST_F(RemoteServer, TransportThatDiedDuringTheHostKeyQuestionIsReplaced) {
    // The operator takes longer than the server waits for a login.
    server = std::make_unique<SshTestServer>(SshTestServer::Options{.password = "pw"});
    console.before_answer = [this] { server->drop_connections(); };
    console.answers = {"YES"};
    console.passwords = {"pw"};
    auto session = remote(server->port());
    EXPECT_EQ(session->run("id -u").status, 0);
    // Stops here if the count is wrong, since events[0] is read next. Three events also leave no
    // room for a second host key question on the replacement connection.
    ASSERT_EQ(console.events.size(), 3u);
    EXPECT_TRUE(console.events[0].text.starts_with("New SSH host: ")) << console.events[0];
    EXPECT_EQ(console.of("host_key").size(), 1u);
    EXPECT_EQ(console.of("password").size(), 1u);
    // The accepted key is the last entry in known_hosts, so the answer outlives the connection on
    // which it was given.
    EXPECT_TRUE(read_file(known_hosts()).ends_with(server->host_key().base64 + "\n"));
}

TEST_F(RemoteServer, ChannelThatEndsWithoutAnExitStatus) {
    // The reply has output but no exit(), so the channel closes with no status while the
    // connection stays up.
    start({.exec = [](const std::string&) { return ExecReply().out("said\n"); }});
    auto session = logged_in();
    RunResult result = session->run("quiet");
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.output, "said\n");
    try {
        session->check("quiet");
        ADD_FAILURE() << "check passed";
    } catch (const Refusal& failure) {
        EXPECT_STREQ(failure.what(), "Entry: command failed (exit=-1): quiet\nsaid\n");
    }
    // The same ending now gives an empty status instead of -1. No disconnection is reported,
    // because only the channel ended.
    result = session->run("quiet", {.allow_disconnect = true});
    EXPECT_EQ(result.status, std::nullopt);
    EXPECT_EQ(result.output, "said\n");
    EXPECT_TRUE(console.events.empty());
}

TEST_F(RemoteServer, ConnectionDroppedInTheMiddleOfACommand) {
    // "id -u" gets a normal reply so that the session can be tried again after the drop. The pause
    // gives "partial" time to arrive before the connection goes.
    start({.exec = [](const std::string& command) {
        if (command == "id -u") return ExecReply().out("0\n").exit(0);
        return ExecReply().out("partial\n").pause(100ms).drop();
    }});
    auto session = logged_in();
    EXPECT_THROW(session->run("install"), ConnectionLost);

    // The connection was lost in the run above, so this one first has to connect again. It keeps
    // the output received so far and leaves the status empty, as none arrived.
    RunResult result = session->run("install", {.allow_disconnect = true});
    EXPECT_EQ(result.status, std::nullopt);
    EXPECT_EQ(result.output, "partial\n");
    const std::vector<Event> said = {
        {"info", "Entry: SSH disconnected (possible installer reboot): end of stream"}};
    // One message for two drops: the run that throws leaves the report to its caller.
    EXPECT_EQ(console.events, said);

    // The session comes back by itself, with the remembered password.
    EXPECT_EQ(session->run("id -u").status, 0);
    EXPECT_TRUE(console.of("password").empty());
}

TEST_F(RemoteServer, ExitStatusThatCameBeforeTheServerHungUpStands) {
    // A server that reboots right after a command: the status arrives, then the connection ends.
    // Output that shares the last moment with the hang-up may be lost with the connection (the
    // peer's reset can discard it before it is read); output sent earlier never is.
    struct Case {
        std::string name;
        ExecReply reply;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"at once", ExecReply().exit(3).drop(), ""},
        {"a moment later", ExecReply().out("rebooting\n").pause(200ms).exit(3).pause(200ms).drop(),
         "rebooting\n"},
    };
    for (const Case& c : cases) {
        // Each case starts its own server, replacing the one before. "id -u" is answered without a
        // drop so that the reconnection below can succeed.
        start({.exec = [&](const std::string& command) {
            if (command == "id -u") return ExecReply().out("0\n").exit(0);
            return c.reply;
        }});
        // allow_disconnect matters only when no status arrived. Here 3 did, so both settings give
        // the same result and no message.
        for (bool allow_disconnect : {false, true}) {
            auto session = logged_in();
            RunResult result = session->run("reboot", {.allow_disconnect = allow_disconnect});
            EXPECT_EQ(result.status, 3) << c.name;
            EXPECT_EQ(result.output, c.output) << c.name;
            EXPECT_TRUE(console.events.empty()) << c.name;
            // The next command finds the session gone and connects again.
            EXPECT_EQ(session->run("id -u").status, 0) << c.name;
        }
    }
}

TEST_F(RemoteServer, CharacterSplitBetweenReadsIsKeptAndStreamsStayApart) {
    // The first character is D0 9F, and the pause parts its two bytes. A reader that decoded each
    // piece alone would turn both halves into replacement characters. FF can never occur in UTF-8,
    // so it becomes U+FFFD, the bytes EF BF BD.
    start({.exec = [](const std::string&) {
        return ExecReply()
            .out("\xD0")
            .pause(100ms)
            .out("\x9F\xD1\x80\xD0\xB8\n")
            .pause(100ms)
            .err("bad \xFF\n")
            .exit(0);
    }});
    auto session = logged_in();
    RunResult result = session->run("greet", {.display = true});
    EXPECT_EQ(result.output, "При\nbad \xEF\xBF\xBD\n");
    // The lone D0 causes no event of its own; it is held until the rest arrives, and the line is
    // shown whole. Each stream keeps its own event kind, while the result's output joins both.
    const std::vector<Event> streamed = {{"output", "При\n"},
                                         {"error_output", "bad \xEF\xBF\xBD\n"}};
    EXPECT_EQ(console.events, streamed);
}

TEST_F(RemoteServer, WaitOnlineOutlastsAnAbsentServerAndRefusedLogins) {
    start({});
    auto session = logged_in();
    server->set_offline(true);
    std::thread reboot([this] {
        std::this_thread::sleep_for(400ms);
        // Refusal is switched on before the server returns; the other way round, a login could
        // succeed in between and the refused phase would go untested.
        server->set_refusing(true);
        server->set_offline(false);
        std::this_thread::sleep_for(400ms);
        server->set_refusing(false);
    });
    session->wait_online(20s);
    reboot.join();
    // At least the first login, one refused login and the one that succeeds.
    EXPECT_GE(server->connections(), 3);
    EXPECT_TRUE(console.events.empty());
    EXPECT_EQ(session->run("id -u").status, 0);

    // Never back: the last failure is named, and no password is ever asked for.
    server->set_refusing(true);
    // A new session has no password to fall back on, and wait_online must fail rather than ask for
    // one.
    auto stranger = remote(server->port());
    try {
        stranger->wait_online(500ms);
        ADD_FAILURE() << "wait_online returned";
    } catch (const Refusal& failure) {
        EXPECT_STREQ(failure.what(),
                     "Entry: SSH did not return after installation/reboot: "
                     "Entry: SSH authentication as root on 127.0.0.1 failed");
    }
    EXPECT_TRUE(console.events.empty());
}

TEST_F(RemoteServer, KeepaliveWhileIdleAndDuringAQuietCommand) {
    start({.exec = [](const std::string&) { return ExecReply().pause(800ms).exit(0); }});
    console.passwords = {"pw"};
    auto session = remote(server->port());
    RemoteTimings timings = test_timings();
    // Set before connecting, so the short interval holds from the start. 800 ms has room for five
    // keepalives 150 ms apart; asking for only two leaves slack for a slow machine.
    timings.keepalive = 150ms;
    session->set_timings(timings);
    session->connect();
    std::this_thread::sleep_for(800ms);
    int idle = server->keepalives();
    EXPECT_GE(idle, 2);
    EXPECT_EQ(session->run("quiet").status, 0);
    // Subtracting the idle count leaves the keepalives sent since then, while the command was
    // silent for 800 ms.
    EXPECT_GE(server->keepalives() - idle, 2);
}

TEST_F(RemoteServer, UnansweredKeepaliveNeverHoldsTheSession) {
    start({.answer_keepalives = false});
    console.passwords = {"pw"};
    auto session = remote(server->port());
    RemoteTimings timings = test_timings();
    timings.keepalive = 100ms;
    timings.channel = 30s;
    session->set_timings(timings);
    session->connect();
    // The command proves something only once a keepalive has gone unanswered, so wait for the
    // first one, but for no more than 10 seconds.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (server->keepalives() == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(server->keepalives(), 0);
    // A keepalive that waited for its answer would keep the command out for the channel limit.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(session->run("id -u").status, 0);
    // Half of the 30 second channel limit: far more than a prompt command needs, and well short of
    // a wait for the missing answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, timings.channel / 2);
}

TEST_F(RemoteServer, SilentSftpPeerEndsAtTheTransferDeadline) {
    struct Case {
        std::string name;
        std::vector<std::string> sftp_server;
    };
    // The greeting of a version 3 server: length 5, type VERSION (2), version 3.
    const std::string greet_then_hush =
        "import sys, time\n"
        "sys.stdin.buffer.read(9)\n"
        "sys.stdout.buffer.write(bytes([0, 0, 0, 5, 2, 0, 0, 0, 3]))\n"
        "sys.stdout.flush()\n"
        "time.sleep(60)\n";
    // The first peer stalls the opening handshake. The second completes it, after reading the
    // client's 9-byte greeting, and stalls the first request. Both sleep for 60 seconds, so only
    // the 500 ms transfer deadline can end the wait in time.
    const std::vector<Case> cases = {
        {"silent from the start", {"/bin/sleep", "60"}},
        {"silent after its greeting", {"/usr/bin/python3", "-c", greet_then_hush}},
    };
    const std::string file = (home() / "file").string();
    for (const Case& c : cases) {
        start({.sftp_server = c.sftp_server});
        auto session = logged_in();
        RemoteTimings timings = test_timings();
        timings.transfer = 500ms;
        session->set_timings(timings);
        try {
            session->put(file, "data");
            ADD_FAILURE() << c.name << ": the upload returned";
        } catch (const TimeoutError& timeout) {
            EXPECT_EQ(std::string(timeout.what()), "Entry: uploading " + file + " timed out");
        }
        // A second transfer on the same session, after one that timed out, has to meet its own
        // deadline and name its own operation.
        try {
            session->read(file);
            ADD_FAILURE() << c.name << ": the read returned";
        } catch (const TimeoutError& timeout) {
            EXPECT_EQ(std::string(timeout.what()), "Entry: reading " + file + " timed out");
        }
        // Commands go on, on a new connection.
        EXPECT_EQ(session->run("id -u").status, 0) << c.name;
        EXPECT_FALSE(fs::exists(file)) << c.name;
    }
}

TEST_F(RemoteServer, FailedRenameLeavesTheTargetAsItWas) {
    // OpenSSH's sftp-server refuses the requests listed after -P, so the rename that replaces an
    // existing file is not available.
    start({.sftp_server = {"/usr/lib/openssh/sftp-server", "-P", "posix-rename"}});
    auto session = logged_in();
    fs::path dir = home() / "upload";
    fs::create_directories(dir);
    // The temporary stream closes at the end of this statement, so "old" is on disk before the
    // upload starts.
    std::ofstream(dir / "config") << "old";
    EXPECT_THROW(session->put((dir / "config").string(), "new"), OsError);
    EXPECT_EQ(read_file(dir / "config"), "old");
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path());
    // The directory holds nothing but the target, so the failed upload left no temporary file
    // behind.
    EXPECT_EQ(left, std::vector<fs::path>{dir / "config"});
    // The session itself is still usable.
    EXPECT_EQ(session->read((dir / "config").string()), "old");
}

}  // namespace
}  // namespace quolt::setup::testing
