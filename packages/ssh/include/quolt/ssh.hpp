#pragma once
// One SSH connection to one server, with the host-key policy and the login that its owner gives:
// shell commands, SFTP reads and atomic writes, and direct-tcpip streams. It raises only SSH, OS
// and time-out failures; what they mean to an operator is its owner's business (the setup
// engine's Remote asks about new host keys and passwords, the control service's panel relay
// accepts only recorded keys and never asks).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "quolt/errors.hpp"
#include "quolt/ssh/socket.hpp"  // Socket, kNoSocket

struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_counter_struct;

namespace quolt::ssh {

using Clock = std::chrono::steady_clock;

// A server's public host key: its type name ("ssh-ed25519") and its SSH wire-form blob in Base64.
struct HostKey {
    std::string type;
    std::string base64;
};

// The host's name in known_hosts: the bare address for port 22, "[address]:port" otherwise.
std::string known_hosts_name(std::string_view host, int port);

// SHA-256 of the key blob in standard Base64 without the trailing "=" (43 characters).
std::string fingerprint(const HostKey& key);

// The home folder of the user who runs the program: HOME, else the account's own entry.
std::filesystem::path home_folder();

// <home folder>/.ssh/known_hosts
std::filesystem::path default_known_hosts();

// Overwrites a secret before its memory is given back.
void secure_zero(std::string& secret);

// The connection ended under a running operation (the server closed it or went away).
class ConnectionLost : public SshError {
  public:
    using SshError::SshError;
};

// No offered key or password was accepted.
class AuthenticationFailed : public SshError {
  public:
    using SshError::SshError;
};

// The server hung up while keys were offered (OpenSSH's limit on attempts, an agent with many
// keys): a new connection that goes straight to the password may still get in.
class KeysCutOff : public AuthenticationFailed {
  public:
    using AuthenticationFailed::AuthenticationFailed;
};

// The server's host key was refused: listed in known_hosts with another value, or not listed and
// refused by the policy.
class HostKeyRejected : public SshError {
  public:
    using SshError::SshError;
};

// The server would not open a direct-tcpip channel (nothing listens there, or forwarding is off).
class ChannelRefused : public SshError {
  public:
    using SshError::SshError;
};

// What to do with a host key that known_hosts does not list. Returning trusts the key for this
// connection (a policy that keeps it records it itself); throwing HostKeyRejected refuses it. A
// key that known_hosts lists for the host with another value is always refused (HostKeyRejected),
// before any policy.
class HostKeyPolicy {
  public:
    virtual ~HostKeyPolicy() = default;
    virtual void missing_host_key(std::string_view host_name, const HostKey& key) = 0;
};

// Trusts only keys already in known_hosts: an unknown key is refused, never asked about, and
// nothing is written.
class RecordedKeysOnly final : public HostKeyPolicy {
  public:
    void missing_host_key(std::string_view host_name, const HostKey& key) override;
};

// Where a session connects; `name` begins every message about it ("Entry", "Exit").
struct Endpoint {
    std::string name;
    std::string host;
    int port = 22;
    std::string user = "root";
};

// The session's time limits; tests shorten them.
struct Timings {
    std::chrono::milliseconds handshake =
        std::chrono::seconds(18);                                  // TCP, banner, each auth answer
    std::chrono::milliseconds channel = std::chrono::seconds(40);  // each blocking channel step
    // Silence from the server before a keepalive asks it for an answer; zero sends none.
    std::chrono::milliseconds keepalive = std::chrono::seconds(20);
    // A server that has sent nothing through this many keepalive intervals after the first one
    // (keepalive * (keepalive_count + 1) of silence, two minutes by default) is gone: a
    // connection whose packets are dropped never sees a reset, and would otherwise hold a command
    // until its own limit. Any byte from the server counts as an answer. libssh keeps one
    // keepalive outstanding, so later intervals wait on that one rather than send more.
    int keepalive_count = 5;
    std::chrono::milliseconds idle_pass = std::chrono::milliseconds(150);  // a command's idle wait
    // An SFTP upload or read may take this long, plus a second for each 64 KiB it moves.
    std::chrono::milliseconds transfer = std::chrono::seconds(120);
};

// How a session logs in. Tried in this order: the key file, then (when `agent_and_default_keys`)
// the agent's keys and the default key files of <home>/.ssh, then the password, by the password
// method or as the one hidden answer of keyboard-interactive. The password is offered once.
struct Login {
    std::optional<std::filesystem::path> key_file;  // a leading "~" is the home folder
    bool agent_and_default_keys = true;
    bool offer_keys = true;  // false: straight to the password
    // Not owned; read only during open().
    const std::string* password = nullptr;
    // Told once per session when the key file cannot be used (missing, needs a passphrase, not a
    // private key), with the expanded path and the reason; the other ways in are still tried.
    std::function<void(const std::filesystem::path& path, std::string_view reason)> unusable_key;
};

// A command's end: its exit status, or -1 when the channel ended without one.
struct Exit {
    int status = -1;
};

// Where a command's output goes, as raw byte chunks in arrival order (at most 64 KiB each).
struct OutputSinks {
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
};

class Session;

namespace detail {

// The session's lock: re-entrant, and handed over in the order in which threads asked for it, so
// that a thread that takes it again right after giving it up (a stream waiting in short slices)
// cannot keep the others out.
class TurnLock {
  public:
    void lock();
    bool try_lock();  // only when no one holds it or waits for it
    void unlock();

  private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;     // the next ticket given out
    std::uint64_t serving_ = 0;  // the ticket whose turn it is
    std::thread::id owner_;
    int depth_ = 0;
};

}  // namespace detail

// One direct-tcpip channel. Streams of one session may be used on several threads at once, beside
// each other: each holds the session only for the moment of one libssh call or one short wait.
// Once the session's connection has ended, a stream's calls fail with ConnectionLost. A stream
// must not outlive its session.
class Stream {
  public:
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    Stream(Stream&& other) noexcept;
    Stream& operator=(Stream&&) = delete;

    // Sends all of `data`; TimeoutError at the deadline, SshError when the channel or connection
    // fails.
    void write(std::string_view data, Clock::time_point deadline);
    // Up to `max` bytes as they arrive; empty at the end of the stream. TimeoutError when nothing
    // arrives before the deadline.
    std::string read_some(std::size_t max, Clock::time_point deadline);
    // Sends the end of this side's data; the peer may still answer.
    void send_eof();

  private:
    friend class Session;
    Stream(Session& session, ssh_channel_struct* channel, std::uint64_t connection)
        : session_(&session), channel_(channel), connection_(connection) {}
    // The channel, or nullptr when its connection has ended since (libssh freed it with it).
    ssh_channel_struct* live_channel() const;
    Session* session_;
    ssh_channel_struct* channel_;
    std::uint64_t connection_;  // the session's connection that the channel belongs to
};

class Session {
  public:
    Session(Endpoint endpoint, std::filesystem::path known_hosts, HostKeyPolicy& policy,
            Timings timings = {});
    ~Session();  // closes
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const Endpoint& endpoint() const { return endpoint_; }
    const std::filesystem::path& known_hosts() const { return known_hosts_; }
    void set_timings(const Timings& timings) {
        std::lock_guard lock(mutex_);
        timings_ = timings;
    }

    // Connects, checks the host key (known_hosts, then the policy for an unlisted one) and logs
    // in. Closes any earlier connection first. Throws AuthenticationFailed (KeysCutOff) when no
    // way in was accepted, SshError or OsError/TimeoutError otherwise; the session is then closed.
    // Once the policy has trusted a new key, a connection that the server cut while the policy
    // decided (its login grace time) is made once more.
    void open(const Login& login);
    // Whether a connection is open, its transport still up, and the server not silent past its
    // keepalives.
    bool alive() const;
    // Ends the connection; nothing happens on a closed session.
    void close();
    // The host key that the open connection presented.
    HostKey host_key() const;

    // Runs one command without a pseudo-terminal and without input, passing its output to
    // `sinks` as it arrives, until the exit status has come and the streams are drained. Nothing
    // of the output is kept here. Throws ConnectionLost (also for a server that stops answering
    // its keepalives), SshError, OsError, or TimeoutError "<name>: remote command timed out" past
    // `timeout`, which is checked after every read as well as in idle passes, so that a command
    // that never stops printing still ends. A server that hangs up right after the exit status
    // still gives that status. The session stays as it is on failure; its owner decides whether
    // to close it.
    Exit exec(std::string_view command, const OutputSinks& sinks,
              std::chrono::milliseconds timeout);

    // Replaces `path` with exactly `data` and gives it `mode`: a new owner-only temporary file,
    // written, flushed and renamed over the target with OpenSSH's POSIX-rename extension; the
    // temporary file is removed on failure and the target keeps its content.
    void put(std::string_view path, std::string_view data, unsigned mode);
    // The whole file. With a `limit`, a file longer than that fails with ValidationError
    // "<path> is larger than <limit> bytes" once that many bytes are read.
    std::string read(std::string_view path, std::optional<std::size_t> limit = std::nullopt);

    // Opens a direct-tcpip channel to (host, port), naming (127.0.0.1, 0) as its originator,
    // within `limit`. A refused channel is ChannelRefused; TimeoutError at the limit.
    Stream forward(std::string_view host, int port, std::chrono::milliseconds limit);

  private:
    friend class Stream;
    class Sftp;
    class Watchdog;

    void connect_and_log_in(const Login& login, bool retry_after_new_key);
    void authenticate(const Login& login);
    bool offer_keys(const Login& login);
    bool answer_keyboard_interactive(const std::string& password);
    void close_locked();
    // Throws ConnectionLost unless a connection is open; the lock is held.
    void require_connection() const;
    [[noreturn]] void fail_ssh(const std::string& what);
    void keepalive_loop(std::stop_token stop, std::chrono::milliseconds interval);
    void send_keepalive();
    // With the lock held and a connection open: notes whether the server has sent anything since
    // the last look, sends a keepalive once it has been silent for another interval, and answers
    // false once it has been silent through more intervals than the timings allow.
    bool server_answers();
    // When the next keepalive falls due; the lock is held.
    Clock::time_point next_keepalive() const;
    [[noreturn]] void fail_silent();

    Endpoint endpoint_;
    std::filesystem::path known_hosts_;
    HostKeyPolicy& policy_;
    Timings timings_;
    bool key_file_reported_ = false;

    // One thread at a time uses the connection; the keepalive thread only when no one else does.
    mutable detail::TurnLock mutex_;
    ssh_session_struct* client_ = nullptr;
    std::uint64_t connection_ = 0;  // counts the connections that have ended
    Socket socket_ = kNoSocket;
    HostKey host_key_;
    // What libssh has read from the connection's socket, counted by libssh itself; read and
    // written with the lock held.
    std::unique_ptr<ssh_counter_struct> received_;
    std::uint64_t heard_bytes_ = 0;  // received_.in_bytes at the last look
    Clock::time_point heard_at_;     // when the server was last heard from
    int unanswered_ = 0;             // keepalive intervals since then
    bool silent_ = false;            // the server stopped answering; the connection is dead
    std::jthread keepalive_;
    std::mutex keepalive_mutex_;
    std::condition_variable_any keepalive_wake_;
};

}  // namespace quolt::ssh
