// The session core against OpenSSH's own sshd on loopback: host-key policy, SFTP read limits,
// commands that print forever, servers that stop answering, direct-tcpip streams shared by
// threads, and descriptors that no child inherits.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "quolt/ssh.hpp"
#include "quolt/ssh/output_tail.hpp"
#include "quolt/test_support/openssh.hpp"
#include "quolt/test_support/temp_dir.hpp"

namespace quolt::ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A TCP echo service on 127.0.0.1: every connection gets back what it sends, until it ends its
// side. Each wait is bounded, and the service stops with the object.
class EchoService {
  public:
    EchoService() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_all(); });
    }
    ~EchoService() {
        stop_ = true;
        acceptor_.join();
        for (auto& connection : connections_) connection.join();
        ::close(listener_);
    }
    int port() const { return port_; }

  private:
    static bool wait_readable(int fd) {
        pollfd waiting{fd, POLLIN, 0};
        return ::poll(&waiting, 1, 100) > 0;
    }
    void accept_all() {
        while (!stop_) {
            if (!wait_readable(listener_)) continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0)
                connections_.emplace_back([this, connection] { echo(connection); });
        }
    }
    void echo(int connection) {
        char buffer[16384];
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (!stop_ && std::chrono::steady_clock::now() < limit) {
            if (!wait_readable(connection)) continue;
            const ssize_t n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t m =
                    ::write(connection, buffer + sent, static_cast<std::size_t>(n - sent));
                if (m <= 0) break;
                sent += m;
            }
        }
        ::close(connection);
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // touched by the acceptor thread only until it ends
};

// Counts the questions that reach the policy and answers as RecordedKeysOnly does.
class CountingPolicy : public HostKeyPolicy {
  public:
    void missing_host_key(std::string_view host_name, const HostKey& key) override {
        ++asked;
        RecordedKeysOnly().missing_host_key(host_name, key);
    }
    int asked = 0;
};

class SessionSshd : public ::testing::Test {
  protected:
    std::string host_name() const { return "[127.0.0.1]:" + std::to_string(sshd.port()); }
    fs::path known_hosts() const { return folder / "known_hosts"; }
    void record(const std::string& line) { std::ofstream(known_hosts(), std::ios::app) << line; }
    void record_sshd() {
        const auto key = sshd.host_key();
        record(host_name() + " " + key.type + " " + key.base64 + "\n");
    }
    std::unique_ptr<Session> session(HostKeyPolicy& policy) {
        Timings timings;
        timings.handshake = 10s;
        timings.channel = 10s;
        return std::make_unique<Session>(Endpoint{"Entry", "127.0.0.1", sshd.port(), "root"},
                                         known_hosts(), policy, timings);
    }
    Login login() const {
        Login login;
        login.key_file = sshd.client_key();
        login.agent_and_default_keys = false;
        return login;
    }
    // A session that is logged in, with the server's key recorded beforehand.
    std::unique_ptr<Session> opened() {
        record_sshd();
        auto opened = session(recorded);
        opened->open(login());
        return opened;
    }

    test_support::Sshd sshd;
    test_support::TempDir folder;
    RecordedKeysOnly recorded;
};

TEST_F(SessionSshd, KeysOutsideTheRecordAreRefusedAndNothingIsWritten) {
    const auto key = sshd.host_key();
    test_support::make_ssh_key(folder / "other");
    const auto other = test_support::read_public_key(folder / "other.pub");
    const std::string fingerprint_text = "SHA256:" + fingerprint({key.type, key.base64});
    struct Case {
        std::string name;
        std::optional<std::string> recorded;  // the known_hosts file; absent when none
        int asked;                            // questions that reach the policy
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, 1,
         host_name() + ": host key " + fingerprint_text + " is not among the recorded known hosts"},
        {"other hosts only", "example.org " + key.type + " " + key.base64 + "\n", 1,
         host_name() + ": host key " + fingerprint_text + " is not among the recorded known hosts"},
        {"another key for this host", host_name() + " " + other.type + " " + other.base64 + "\n", 0,
         "Entry: the host key of " + host_name() + " (" + fingerprint_text +
             ") differs from the one in " + known_hosts().string() + "; refusing to connect"},
    };
    for (const Case& c : cases) {
        fs::remove(known_hosts());
        if (c.recorded) record(*c.recorded);
        CountingPolicy policy;
        auto refused = session(policy);
        try {
            refused->open(login());
            ADD_FAILURE() << c.name << ": logged in";
        } catch (const HostKeyRejected& failure) {
            EXPECT_EQ(failure.what(), c.message) << c.name;
        }
        EXPECT_EQ(policy.asked, c.asked) << c.name;
        EXPECT_FALSE(refused->alive()) << c.name;
        EXPECT_EQ(contents(known_hosts()), c.recorded) << c.name;
    }

    // Once recorded, the same key lets the session in without a question.
    record_sshd();
    CountingPolicy policy;
    auto accepted = session(policy);
    accepted->open(login());
    EXPECT_TRUE(accepted->alive());
    EXPECT_EQ(accepted->host_key().base64, key.base64);
    EXPECT_EQ(policy.asked, 0);
}

TEST_F(SessionSshd, ReadStopsAtItsLimit) {
    auto open = opened();
    const fs::path file = folder / "file";
    const std::string bytes(200000, 'z');
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string version = *contents("/proc/version");
    ASSERT_GT(version.size(), 20u);
    struct Case {
        fs::path path;
        std::optional<std::size_t> limit;
        bool fits;
    };
    const std::vector<Case> cases = {
        {file, std::nullopt, true},
        {file, 200000, true},
        {file, 199999, false},
        {file, 0, false},
        // The system reports a size of 0 for this one: only counting what arrives finds it long.
        {"/proc/version", version.size(), true},
        {"/proc/version", 20, false},
    };
    for (const Case& c : cases) {
        const std::string label = c.path.string() + " limit " +
                                  (c.limit ? std::to_string(*c.limit) : std::string("none"));
        if (c.fits) {
            EXPECT_EQ(open->read(c.path.string(), c.limit), *contents(c.path)) << label;
            continue;
        }
        try {
            open->read(c.path.string(), c.limit);
            ADD_FAILURE() << label << ": read whole";
        } catch (const ValidationError& failure) {
            EXPECT_EQ(failure.what(),
                      c.path.string() + " is larger than " + std::to_string(*c.limit) + " bytes");
        }
        // The session goes on.
        EXPECT_EQ(open->read(file.string()), bytes) << label;
    }
}

TEST_F(SessionSshd, StreamsShareOneConnectionAcrossThreads) {
    EchoService echo;
    auto open = opened();
    constexpr int kThreads = 8;
    constexpr int kRounds = 4;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                const auto deadline = Clock::now() + 60s;
                Stream stream = open->forward("127.0.0.1", echo.port(), 10s);
                for (int round = 0; round < kRounds; ++round) {
                    // The last round is larger than one window of the channel and ends the
                    // stream: everything comes back, then the end.
                    const bool last = round == kRounds - 1;
                    std::string sent =
                        "thread " + std::to_string(t) + " round " + std::to_string(round) + ";";
                    if (last) sent += std::string(300000, static_cast<char>('a' + t));
                    stream.write(sent, deadline);
                    if (last) stream.send_eof();
                    std::string got;
                    for (;;) {
                        std::string piece = stream.read_some(65536, deadline);
                        if (piece.empty()) break;
                        got += piece;
                        if (!last && got.size() >= sent.size()) break;
                    }
                    if (got != sent) {
                        failures[t] = "round " + std::to_string(round) + ": got " +
                                      std::to_string(got.size()) + " bytes of " +
                                      std::to_string(sent.size());
                        return;
                    }
                }
            } catch (const Error& failure) {
                failures[t] = failure.what();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

    // One connection carried them all, and it still runs commands.
    std::string said;
    Exit exit = open->exec("echo fine", {[&](std::string_view out) { said += out; }, nullptr}, 10s);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(said, "fine\n");
}

TEST_F(SessionSshd, EndlessOutputEndsAtTheDeadlineWithOnlyItsEndKept) {
    struct Case {
        std::string name;
        std::string command;  // counts on and on, one number a line
        bool on_stderr;
    };
    const std::vector<Case> cases = {
        {"standard output", "seq 1000000000000", false},
        {"standard error", "seq 1000000000000 >&2", true},
    };
    record_sshd();
    for (const Case& c : cases) {
        // Its owner closes a session after a failed command; each case has its own.
        auto open = session(recorded);
        open->open(login());
        // The kept end, as the engine keeps it, beside everything that was passed on.
        OutputTail tail;
        std::size_t passed_on = 0;
        std::string last_piece;
        // A command that is never stopped must fail the test, not hang it.
        const auto give_up = Clock::now() + 60s;
        auto sink = [&](std::string_view bytes) {
            if (Clock::now() > give_up) throw std::runtime_error("still reading past the deadline");
            passed_on += bytes.size();
            last_piece.assign(bytes);
            tail.append(bytes);
        };
        OutputSinks sinks;
        (c.on_stderr ? sinks.err : sinks.out) = sink;
        try {
            open->exec(c.command, sinks, 2s);
            ADD_FAILURE() << c.name << ": the command ended";
        } catch (const TimeoutError& timeout) {
            EXPECT_STREQ(timeout.what(), "Entry: remote command timed out") << c.name;
        }
        // Everything was passed on as it came; only the end of it is kept.
        EXPECT_GT(passed_on, OutputTail::kDefaultLimit) << c.name;
        const std::string kept(tail.text());
        EXPECT_LE(kept.size(), OutputTail::kDefaultLimit) << c.name;
        EXPECT_TRUE(kept.ends_with(last_piece)) << c.name;
        // One unbroken run of numbers: the end of the stream, nothing left out in between. The
        // first and the last line may be cut.
        std::vector<std::string> lines;
        std::istringstream text(kept);
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        ASSERT_GT(lines.size(), 1000u) << c.name;
        for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
            ASSERT_EQ(std::stoll(lines[i]), std::stoll(lines[i - 1]) + 1)
                << c.name << " line " << i;
        }
    }
}

// Keepalives every 200 ms; three unanswered intervals after the first make the server gone.
Timings quick_keepalives() {
    Timings timings;
    timings.handshake = 10s;
    timings.channel = 10s;
    timings.keepalive = 200ms;
    timings.keepalive_count = 3;
    return timings;
}

TEST_F(SessionSshd, ServerThatStopsAnsweringDuringACommandIsLostBeforeItsDeadline) {
    record_sshd();
    Session open(Endpoint{"Entry", "127.0.0.1", sshd.port(), "root"}, known_hosts(), recorded,
                 quick_keepalives());
    open.open(login());
    // The server freezes once the command has begun to print; its socket stays open.
    bool frozen = false;
    const OutputSinks sinks{[&](std::string_view) {
                                if (frozen) return;
                                sshd.freeze();
                                frozen = true;
                            },
                            nullptr};
    try {
        open.exec("while echo tick; do sleep 0.1; done", sinks, 60s);
        ADD_FAILURE() << "the command ended";
    } catch (const ConnectionLost& lost) {
        EXPECT_TRUE(std::string(lost.what())
                        .starts_with("Entry: SSH connection lost: no answer from the server for "))
            << lost.what();
    } catch (const TimeoutError&) {
        ADD_FAILURE() << "the silent server was noticed only at the command's deadline";
    }
    EXPECT_TRUE(frozen);
    EXPECT_FALSE(open.alive());
    sshd.thaw();
}

TEST_F(SessionSshd, IdleConnectionToAServerThatStopsAnsweringIsNoLongerAlive) {
    record_sshd();
    Session open(Endpoint{"Entry", "127.0.0.1", sshd.port(), "root"}, known_hosts(), recorded,
                 quick_keepalives());
    open.open(login());
    // An answering server keeps the connection alive through many keepalive intervals.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(open.alive());

    sshd.freeze();
    const auto give_up = Clock::now() + 30s;
    while (open.alive() && Clock::now() < give_up) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(open.alive());
    // Nothing more is tried on it: the owner opens a new connection.
    EXPECT_THROW(open.exec("true", {}, 10s), ConnectionLost);
    sshd.thaw();
}

TEST_F(SessionSshd, ChannelToAClosedPortIsRefused) {
    auto open = opened();
    const int port = test_support::free_loopback_port();
    const std::string where = "127.0.0.1:" + std::to_string(port);
    try {
        open->forward("127.0.0.1", port, 10s);
        ADD_FAILURE() << "a channel opened to " << where;
    } catch (const ChannelRefused& refused) {
        EXPECT_TRUE(std::string(refused.what())
                        .starts_with("Entry: the server refused a channel to " + where + ": "))
            << refused.what();
    }
    EXPECT_TRUE(open->alive());
}

TEST_F(SessionSshd, ConnectionIsNotInheritedByChildren) {
    auto sockets = [] {
        std::set<int> found;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            const auto target = fs::read_symlink(entry.path(), error);
            if (!error && target.string().starts_with("socket:")) {
                found.insert(std::stoi(entry.path().filename().string()));
            }
        }
        return found;
    };
    const std::set<int> before = sockets();
    auto open = opened();
    std::vector<int> made;
    for (int fd : sockets()) {
        if (!before.contains(fd)) made.push_back(fd);
    }
    ASSERT_FALSE(made.empty());
    for (int fd : made) {
        const int flags = ::fcntl(fd, F_GETFD);
        EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
}

}  // namespace
}  // namespace quolt::ssh
