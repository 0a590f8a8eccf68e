// Sessions against OpenSSH's own sshd on loopback.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "fixture.hpp"
#include "quolt/setup/remote.hpp"
#include "quolt/test_support/openssh.hpp"
#include "quolt/test_support/ssh_test_server.hpp"

namespace quolt::setup::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::run_program;

// Each test pairs the session fixture with an sshd of its own. That sshd runs on the same machine,
// so a path made by the test under home() is also the remote path, and results can be checked
// directly on disk.
class RemoteSshd : public SessionTest {
  protected:
    std::string key() const { return sshd.client_key().string(); }
    // known_hosts writes an address with a port other than 22 as "[address]:port", and both the
    // question to the user and the stored line are expected in that form.
    std::string host_name() const { return "[127.0.0.1]:" + std::to_string(sshd.port()); }
    // Lists the server's real key beforehand, so connecting has nothing to ask. Tests that start
    // this way can demand an empty event list.
    void trust_sshd() {
        auto host_key = sshd.host_key();
        trust(sshd.port(), host_key.type, host_key.base64);
    }
    // The session returned is not connected yet; the first command or an explicit connect() opens
    // the connection.
    std::unique_ptr<Remote> trusted() {
        trust_sshd();
        return remote(sshd.port(), key());
    }
    // The client side of the connection, which tells one connection from another.
    static std::string connection_of(Remote& session) {
        // The variable holds the client's address and port followed by the server's. A new
        // connection gets another client port, so unequal strings mean that the session
        // reconnected.
        return session.run("echo \"$SSH_CONNECTION\"").output;
    }
    static unsigned mode_of(const fs::path& path) {
        // Zeroed first, so that a failed stat, which is recorded but does not stop the test,
        // yields mode 0 and not a random value.
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        // The mask drops the file type and keeps the permission bits together with setuid, setgid
        // and sticky, so an unexpected special bit also breaks a comparison.
        return info.st_mode & 07777;
    }
    // Collects the names that carry the marker of an upload's temporary file. The folder itself
    // must exist, because the iterator throws otherwise.
    static std::vector<std::string> leftovers(const fs::path& folder) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::string name = entry.path().filename().string();
            if (name.find(".upload-") != std::string::npos) found.push_back(name);
        }
        return found;
    }

    test_support::Sshd sshd;
};

TEST_F(RemoteSshd, NewHostKeyIsTrustedOnlyOnAnExplicitYes) {
    auto host_key = sshd.host_key();
    // OpenSSH's own rendering of the fingerprint.
    auto listed =
        run_program({"ssh-keygen", "-l", "-f", (sshd.folder() / "host_key.pub").string()});
    auto at = listed.output.find("SHA256:");
    ASSERT_NE(at, std::string::npos) << listed.output;
    // The prefix "SHA256:" has 7 characters, and a 32-byte digest in base64 without padding has
    // 43: 256 bits at 6 bits a character make 42.67, rounded up.
    const std::string openssh_fingerprint = listed.output.substr(at, 7 + 43);
    const std::vector<Event> asked = {
        {"host_key",
         "New SSH host: " + host_name() + "; key " + openssh_fingerprint +
             "\nCheck the fingerprint with your VPS console. Trust this key? type YES: "},
    };
    const std::string line = host_name() + " ssh-ed25519 " + host_key.base64 + "\n";
    // The last line has no newline on purpose. An entry appended without adding one first would
    // run into the example.org line and spoil both, which is why the accepted cases expect before
    // + "\n" + line.
    const std::string before = "# kept as it is\nexample.org ssh-ed25519 AAAAC3NzaC1lZDI1NTE5";

    struct Case {
        std::string answer;
        bool accepted;
    };
    // Surrounding whitespace is ignored, but the word itself must be exactly YES in capitals: "
    // YES\t" passes, while "yes", "Y" and an empty answer are refusals.
    for (const Case& c : std::vector<Case>{{"yes", false},
                                           {"Y", false},
                                           {"", false},
                                           {"YES!", false},
                                           {" YES\t", true},
                                           {"YES", true}}) {
        fs::create_directories(known_hosts().parent_path());
        // The file is rewritten for each answer, so the host is unknown again even after a case
        // that stored its key.
        std::ofstream(known_hosts(), std::ios::trunc) << before;
        console = RecordingConsole();
        console.answers = {c.answer};
        auto session = remote(sshd.port(), key());
        if (c.accepted) {
            session->connect();
            EXPECT_EQ(read_file(known_hosts()), before + "\n" + line) << c.answer;
        } else {
            try {
                session->connect();
                ADD_FAILURE() << "accepted " << c.answer;
            } catch (const SshError& refused) {
                EXPECT_STREQ(refused.what(), "SSH host key was not accepted");
            }
            // A refusal must leave the file byte for byte as it was.
            EXPECT_EQ(read_file(known_hosts()), before) << c.answer;
        }
        // The same single question is expected whatever the answer, so a wrong answer does not
        // lead to a second one.
        EXPECT_EQ(console.events, asked) << c.answer;
    }

    // Known now: a new session asks nothing.
    console = RecordingConsole();
    auto again = remote(sshd.port(), key());
    EXPECT_EQ(again->run("echo ok").output, "ok\n");
    EXPECT_TRUE(console.events.empty());

    // The same address on another port is another host.
    test_support::SshTestServer other({});
    console.answers = {"no"};
    EXPECT_THROW(remote(other.port())->connect(), SshError);
    ASSERT_FALSE(console.events.empty());
    EXPECT_TRUE(console.events[0].text.starts_with(
        "New SSH host: [127.0.0.1]:" + std::to_string(other.port()) + "; key SHA256:"));

    // A missing folder is made, owner-only.
    fs::remove_all(known_hosts().parent_path());
    console = RecordingConsole();
    console.answers = {"YES"};
    remote(sshd.port(), key())->connect();
    // With no earlier content the entry stands alone, without the extra newline that the
    // unfinished line above needed.
    EXPECT_EQ(read_file(known_hosts()), line);
    EXPECT_EQ(mode_of(known_hosts().parent_path()), 0700u);
}

// A listed host that shows a different key is not a new host: no question is put, the file stays
// unchanged and the connection fails. The ecdsa round covers an entry whose key type also differs
// from the ed25519 key that the server presents.
TEST_F(RemoteSshd, HostListedWithAnotherKeyIsRefused) {
    for (std::string type : {"ed25519", "ecdsa"}) {
        fs::path other = home() / ("other_" + type);
        test_support::make_ssh_key(other, type);
        auto listed = test_support::read_public_key(other.string() + ".pub");
        // Clears the entry of the round before, so that each round has just the one wrong key
        // listed.
        fs::remove_all(known_hosts().parent_path());
        trust(sshd.port(), listed.type, listed.base64);
        const std::string before = read_file(known_hosts());
        console = RecordingConsole();
        try {
            remote(sshd.port(), key())->connect();
            ADD_FAILURE() << "connected although " << type << " key is listed";
        } catch (const SshError& refused) {
            // This text belongs to a declined question, and no question may be asked here.
            EXPECT_STRNE(refused.what(), "SSH host key was not accepted");
            EXPECT_TRUE(std::string(refused.what()).starts_with("Entry: ")) << refused.what();
        }
        EXPECT_TRUE(console.events.empty()) << type;
        EXPECT_EQ(read_file(known_hosts()), before);
    }
}

TEST_F(RemoteSshd, LogsInByKeyFileAgentOrDefaultKey) {
    trust_sshd();
    fs::create_directories(home() / "keys");
    // The name is not a default one, so this login depends on the path handed to the session.
    fs::copy_file(sshd.client_key(), home() / "keys" / "root_key");
    fs::path stranger = home() / "keys" / "stranger";
    // A freshly made key that the server has not been told about; a login that names it has to
    // succeed by another way.
    test_support::make_ssh_key(stranger);

    {  // the key file, "~" standing for the home folder
        auto session = remote(sshd.port(), "~/keys/root_key");
        EXPECT_EQ(session->run("id -u").output, "0\n");
    }
    {  // an agent holding the key, after a key file the server does not take
        // The variable is set for the whole test process and unset at the end of the block. Left
        // in place, it could let the agent's key stand in for the default key file tested next.
        test_support::SshAgent agent;
        agent.add(sshd.client_key());
        ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
        auto session = remote(sshd.port(), "~/keys/stranger");
        EXPECT_EQ(session->run("id -u").output, "0\n");
        ::unsetenv("SSH_AUTH_SOCK");
    }
    {  // the default key file of the home folder
        fs::copy_file(sshd.client_key(), home() / ".ssh" / "id_ed25519");
        auto session = remote(sshd.port());
        // User id 0 shows that the login was made as root.
        EXPECT_EQ(session->run("id -u").output, "0\n");
        fs::remove(home() / ".ssh" / "id_ed25519");
    }
    EXPECT_TRUE(console.events.empty());
}

TEST_F(RemoteSshd, UnusableKeyFileIsReportedAndTheOtherWaysInRemain) {
    trust_sshd();
    fs::create_directories(home() / "keys");
    test_support::make_ssh_key(home() / "keys" / "locked", "ed25519", "a passphrase");
    std::ofstream(home() / "keys" / "garbage") << "not a key\n";
    // The default key is a valid one, so each session below can still log in after its named key
    // turns out to be unusable.
    fs::copy_file(sshd.client_key(), home() / ".ssh" / "id_ed25519");
    const std::string needs = " (it needs a passphrase or is not a private key)";
    struct Case {
        std::string key;
        std::string reason;
    };
    for (const Case& c : std::vector<Case>{{"locked", needs},
                                           {"locked.pub", needs},
                                           {"garbage", needs},
                                           {"missing", " (it cannot be read)"}}) {
        console = RecordingConsole();
        auto session = remote(sshd.port(), "~/keys/" + c.key);
        EXPECT_EQ(session->run("id -u").output, "0\n") << c.key;
        // Said once for the session, not at every connection.
        session->close();
        // Closing forces a second login with the same unusable key, yet the event list below must
        // hold the message a single time. The path in it has "~" already expanded.
        EXPECT_EQ(session->run("id -u").output, "0\n") << c.key;
        const std::vector<Event> said = {
            {"info", "Entry: cannot use the SSH key " + (home() / "keys" / c.key).string() +
                         c.reason + "; trying the agent, the default keys and the password."}};
        EXPECT_EQ(console.events, said) << c.key;
    }
}

TEST_F(RemoteSshd, WithoutAnAcceptedKeyThePasswordIsAskedOnce) {
    trust_sshd();
    // With false the login fails without a question or a message, although the console could have
    // been asked.
    EXPECT_THROW(remote(sshd.port())->connect(false), SshError);
    EXPECT_TRUE(console.events.empty());

    // A wrong password ends the attempt: the expected events hold one password question, not a
    // series of retries.
    console.passwords = {"not the password"};
    EXPECT_THROW(remote(sshd.port())->connect(), SshError);
    const std::vector<Event> asked = {
        {"info", "Authentication by SSH key failed on Entry (127.0.0.1)."},
        {"password", "root password for Entry: "},
    };
    EXPECT_EQ(console.events, asked);
}

// Compares the connection strings seen by the server. connect() on a live session keeps the
// connection, close() may be called twice, and the next command after it opens another connection
// by itself.
TEST_F(RemoteSshd, LiveConnectionIsReusedAndClosedOneReplaced) {
    auto session = trusted();
    const std::string first = connection_of(*session);
    session->connect();
    EXPECT_EQ(connection_of(*session), first);
    auto host_key = session->host_key();
    EXPECT_EQ(host_key.type, sshd.host_key().type);
    EXPECT_EQ(host_key.base64, sshd.host_key().base64);

    session->close();
    session->close();
    EXPECT_NE(connection_of(*session), first);
    EXPECT_TRUE(console.events.empty());

    // Connections that come and go leave no descriptor behind.
    auto descriptors = [] {
        // Listing the folder opens a descriptor too. It is counted in both measurements, so it
        // cancels out in the comparison.
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    session->close();
    // Measured with the session closed, as it also is after the loop; an open connection on one
    // side would make the counts differ.
    const auto before = descriptors();
    for (int i = 0; i < 3; ++i) {
        session->put((home() / "f").string(), "x");
        session->close();
    }
    EXPECT_EQ(descriptors(), before);
}

TEST_F(RemoteSshd, RunStreamsBothOutputsAndReportsTheStatus) {
    auto session = trusted();
    // The pauses keep the three pieces apart in time. Without them "one" and "two", which travel
    // on separate streams, could arrive in either order and the expected events would not be
    // stable.
    RunResult result = session->run(
        "printf 'one\\n'; sleep 0.3; printf 'two\\n' >&2; sleep 0.3; printf 'three'; exit 5",
        {.display = true});
    EXPECT_EQ(result.status, 5);
    EXPECT_EQ(result.output, "one\ntwo\nthree");
    // Each piece is passed on under its own stream's name, whereas result.output joins both in
    // order of arrival. The last piece is shown although no newline ends it.
    const std::vector<Event> streamed = {
        {"output", "one\n"}, {"error_output", "two\n"}, {"output", "three"}};
    EXPECT_EQ(console.events, streamed);

    struct Case {
        std::string command;
        int status;
    };
    // A shell that kills itself with a signal has no exit code to report, and the status is then
    // -1.
    for (const Case& c : std::vector<Case>{{"true", 0}, {"exit 7", 7}, {"kill -9 $$", -1}}) {
        EXPECT_EQ(session->run(c.command).status, c.status) << c.command;
    }
    // A command that reads its input finds it empty instead of waiting for its time limit.
    EXPECT_EQ(session->run("cat; echo read all", {.timeout = 20s}).output, "read all\n");
    // Nothing is shown unless asked for.
    EXPECT_EQ(console.events.size(), streamed.size());

    // Output larger than one read arrives whole.
    RunResult large = session->run("head -c 300000 /dev/zero | tr '\\0' x");
    EXPECT_EQ(large.output, std::string(300000, 'x'));
}

// Time limits have two outcomes. By default the call throws; with allow_disconnect it returns what
// has arrived so far and notes the disconnection as information. Either way the connection is
// given up and the following command gets a new one.
TEST_F(RemoteSshd, CommandThatOutlivesItsTimeLimit) {
    auto session = trusted();
    const std::string first = connection_of(*session);
    try {
        session->run("sleep 20", {.timeout = 300ms});
        ADD_FAILURE() << "no timeout";
    } catch (const TimeoutError& timeout) {
        EXPECT_STREQ(timeout.what(), "Entry: remote command timed out");
    }
    // The failure closed the session; the next command runs on a new connection.
    const std::string second = connection_of(*session);
    EXPECT_NE(second, first);

    RunResult result =
        session->run("echo started; sleep 20", {.allow_disconnect = true, .timeout = 300ms});
    // No status at all means that the end of the command was not seen, which differs from the -1
    // of a command killed by a signal.
    EXPECT_EQ(result.status, std::nullopt);
    EXPECT_EQ(result.output, "started\n");
    const std::vector<Event> said = {
        {"info", "Entry: SSH disconnected (possible installer reboot): timeout"}};
    EXPECT_EQ(console.events, said);
    EXPECT_NE(connection_of(*session), second);
}

TEST_F(RemoteSshd, CheckFailsWithTheStatusTheCommandAndTheOutputTail) {
    auto session = trusted();
    EXPECT_EQ(session->check("echo fine"), "fine\n");

    // The pause fixes the order of the two streams, so the tail reads "out" before "err".
    const std::string command = "echo out; sleep 0.2; echo err >&2; exit 4";
    try {
        session->check(command);
        ADD_FAILURE() << "no failure";
    } catch (const Refusal& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "Entry: command failed (exit=4): " + command + "\nout\nerr\n");
    }

    // The tail counts characters, not bytes.
    std::string letters;
    // This letter takes two bytes in UTF-8, so 3500 of them make 7000 bytes. A tail cut by bytes
    // would come out half as long.
    for (int i = 0; i < 3500; ++i) letters += "я";
    try {
        // printf repeats its format for each number from seq, and %.0s prints nothing of the
        // number itself. That gives 100 + 3500 = 3600 characters, of which the last 3500 are kept,
        // so the 100 leading ones must be gone.
        session->check("printf 'ж%.0s' $(seq 100); printf 'я%.0s' $(seq 3500); exit 1");
        ADD_FAILURE() << "no failure";
    } catch (const Refusal& failure) {
        std::string message = failure.what();
        // The command has no newline in it, so the first one in the message is where the tail
        // starts.
        EXPECT_EQ(message.substr(message.find('\n') + 1), letters);
    }
}

TEST_F(RemoteSshd, ExistsMeansPresentAndNotEmpty) {
    auto session = trusted();
    fs::path dir = home() / "files";
    fs::create_directories(dir);
    std::ofstream(dir / "empty");
    std::ofstream(dir / "full") << "x";
    // The quote, the semicolon and the $(x) would each change the meaning of a shell command if
    // the path were not quoted for the remote shell.
    std::ofstream(dir / "it's here; $(x)") << "x";
    struct Case {
        fs::path path;
        bool exists;
    };
    for (const Case& c : std::vector<Case>{{dir / "empty", false},
                                           {dir / "full", true},
                                           {dir / "missing", false},
                                           {dir / "it's here; $(x)", true}}) {
        EXPECT_EQ(session->exists(c.path.string()), c.exists) << c.path;
    }
}

TEST_F(RemoteSshd, PutWritesScriptsWithLfLineEndsAndOtherDataUnchanged) {
    auto session = trusted();
    fs::path dir = home() / "upload";
    fs::create_directories(dir);
    const std::string json = "{\r\n  \"name\": \"Entry\"\r\n}\r\n";
    std::ofstream(dir / "settings.json") << "old";
    fs::permissions(dir / "settings.json", fs::perms(0644));

    session->put((dir / "run.sh").string(), "#!/bin/sh\r\necho 'hi there'\r\n", 0755);
    // No mode is given, so the default of 0600 applies, and it replaces the 0644 that the old file
    // had.
    session->put((dir / "settings.json").string(), json);

    EXPECT_EQ(read_file(dir / "run.sh"), "#!/bin/sh\necho 'hi there'\n");
    EXPECT_EQ(mode_of(dir / "run.sh"), 0755u);
    // Running it proves more than the bytes do: with a CR left on the first line, the kernel would
    // look for an interpreter named "/bin/sh\r" and fail.
    EXPECT_EQ(session->run((dir / "run.sh").string()).output, "hi there\n");
    EXPECT_EQ(read_file(dir / "settings.json"), json);
    EXPECT_EQ(mode_of(dir / "settings.json"), 0600u);
    EXPECT_TRUE(leftovers(dir).empty());

    // A failed upload (here: the folder is missing) leaves nothing behind.
    EXPECT_THROW(session->put((dir / "nowhere" / "x").string(), "x"), OsError);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST_F(RemoteSshd, ReaderSeesOnlyWholeFilesAndNeverAnOpenTemporaryFile) {
    auto session = trusted();
    fs::path dir = home() / "atomic";
    fs::create_directories(dir);
    const fs::path target = dir / "token";
    // Two contents of equal size that share no byte, so a mixture or a cut-off file equals
    // neither. At 512 KiB a write in place would take long enough for the reader to catch it.
    const std::string first(512 * 1024, 'a');
    const std::string second(512 * 1024, 'b');
    session->put(target.string(), first);

    std::atomic<bool> done{false};
    int reads = 0;
    int partial = 0;
    int exposed = 0;
    std::thread reader([&] {
        // Bounds the loop in time, should the flag never be set.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            std::string seen = read_file(target);
            if (seen != first && seen != second) ++partial;
            for (const auto& entry : fs::directory_iterator(dir)) {
                struct stat info {};
                // The temporary file can vanish between the listing and this stat, so a failed
                // stat is no finding. What counts as exposed is a permission bit for group or
                // others.
                if (entry.path().filename().string().find(".upload-") != std::string::npos &&
                    ::stat(entry.path().c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
                    ++exposed;
                }
            }
            ++reads;
        }
    });
    // The uploads alternate, beginning with second. The sixth, with i = 5, writes first again,
    // which is what the final comparison expects.
    for (int i = 0; i < 6; ++i) session->put(target.string(), i % 2 == 0 ? second : first);
    done = true;
    // The counters are plain integers written by the reader thread, so they may be read only after
    // it has been joined.
    reader.join();

    // Without at least one read the zero counts below would prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(partial, 0);
    EXPECT_EQ(exposed, 0);
    EXPECT_EQ(read_file(target), first);
    EXPECT_TRUE(leftovers(dir).empty());
}

TEST_F(RemoteSshd, ReadReturnsTheWholeFileAsBytes) {
    auto session = trusted();
    std::string bytes;
    // Because 7 and 256 have no common factor, the low byte runs through all 256 values before it
    // repeats. NUL, CR and LF are therefore among them, and text handling anywhere on the way
    // would show.
    for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7 % 256);
    fs::path file = home() / "blob";
    std::ofstream(file, std::ios::binary) << bytes;
    EXPECT_EQ(session->read(file.string()), bytes);
    try {
        session->read((home() / "missing").string());
        ADD_FAILURE() << "read a missing file";
    } catch (const OsError& failure) {
        EXPECT_TRUE(std::string(failure.what()).starts_with("Entry: ")) << failure.what();
    }
}

}  // namespace
}  // namespace quolt::setup::testing
