// The connection: host-key check, login, keepalives and commands.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive works from a client too

#include <cstdlib>
#include <utility>
#include <vector>

#include "detail.hpp"
#include "platform/platform.hpp"
#include "quolt/ssh.hpp"

namespace quolt::ssh {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr std::size_t kReadSize = 65536;
// Tried in this order when neither the given key nor the agent gets in.
constexpr const char* kDefaultKeys[] = {"id_ed25519", "id_ecdsa", "id_rsa"};
// A server that asks more than this is not asking for a password.
constexpr int kKeyboardRounds = 4;

fs::path expand_home(const fs::path& path) {
    auto part = path.begin();
    if (part == path.end() || *part != "~") return path;
    fs::path expanded = home_folder();
    for (++part; part != path.end(); ++part) expanded /= *part;
    return expanded;
}

struct ExitState {
    bool received = false;
    int status = -1;
};

void on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
    auto* state = static_cast<ExitState*>(userdata);
    state->received = true;
    state->status = status;
}

}  // namespace

// ---- the lock

void detail::TurnLock::lock() {
    std::unique_lock guard(mutex_);
    const auto me = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == me) {
        ++depth_;
        return;
    }
    const std::uint64_t ticket = next_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
    owner_ = me;
    depth_ = 1;
}

bool detail::TurnLock::try_lock() {
    std::lock_guard guard(mutex_);
    const auto me = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == me) {
        ++depth_;
        return true;
    }
    if (serving_ != next_) return false;
    ++next_;
    owner_ = me;
    depth_ = 1;
    return true;
}

void detail::TurnLock::unlock() {
    std::lock_guard guard(mutex_);
    if (--depth_ > 0) return;
    owner_ = {};
    ++serving_;
    turn_.notify_all();
}

// ---- the connection

Session::Session(Endpoint endpoint, fs::path known_hosts, HostKeyPolicy& policy, Timings timings)
    : endpoint_(std::move(endpoint)),
      known_hosts_(std::move(known_hosts)),
      policy_(policy),
      timings_(timings),
      received_(std::make_unique<ssh_counter_struct>()) {}

Session::~Session() {
    close();
}

bool Session::alive() const {
    std::lock_guard lock(mutex_);
    return client_ != nullptr && !silent_ && ssh_is_connected(client_) == 1;
}

void Session::require_connection() const {
    if (client_ == nullptr) throw ConnectionLost(endpoint_.name + ": not connected");
    if (silent_) {
        throw ConnectionLost(endpoint_.name +
                             ": SSH connection lost: the server stopped answering");
    }
}

void Session::fail_ssh(const std::string& what) {
    std::string reason = client_ != nullptr ? ssh_get_error(client_) : "not connected";
    if (client_ == nullptr || ssh_is_connected(client_) != 1) {
        throw ConnectionLost(endpoint_.name + ": SSH connection lost (" + what + "): " + reason);
    }
    throw SshError(endpoint_.name + ": " + what + ": " + reason);
}

void Session::open(const Login& login) {
    std::lock_guard lock(mutex_);
    close_locked();
    try {
        connect_and_log_in(login, true);
    } catch (...) {
        close_locked();
        throw;
    }
    heard_bytes_ = received_->in_bytes;
    heard_at_ = Clock::now();
    unanswered_ = 0;
    if (timings_.keepalive > milliseconds::zero()) {
        keepalive_ = std::jthread([this, interval = timings_.keepalive](std::stop_token stop) {
            keepalive_loop(stop, interval);
        });
    }
}

void Session::connect_and_log_in(const Login& login, bool retry_after_new_key) {
    const std::string& name = endpoint_.name;
    socket_ = platform::connect_tcp(name, endpoint_.host, endpoint_.port, timings_.handshake);
    client_ = ssh_new();
    if (client_ == nullptr) {
        platform::close_socket(socket_);
        socket_ = kNoSocket;
        throw SshError(name + ": cannot create an SSH session");
    }
    // What arrives from the server is the only sign that it still answers.
    *received_ = ssh_counter_struct{};
    ssh_set_counters(client_, received_.get(), nullptr);
    int off = 0;
    const std::string known_hosts = known_hosts_.string();
    ssh_options_set(client_, SSH_OPTIONS_HOST, endpoint_.host.c_str());
    ssh_options_set(client_, SSH_OPTIONS_PORT, &endpoint_.port);
    ssh_options_set(client_, SSH_OPTIONS_USER, endpoint_.user.c_str());
    ssh_options_set(client_, SSH_OPTIONS_PROCESS_CONFIG, &off);
    ssh_options_set(client_, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str());
    // Only the given known_hosts decides which keys are trusted.
    ssh_options_set(client_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(client_, SSH_OPTIONS_FD, &socket_);
    detail::set_time_limit(client_, timings_.handshake);
    if (ssh_connect(client_) != SSH_OK) {
        throw SshError(name + ": SSH handshake with " + endpoint_.host +
                       " failed: " + ssh_get_error(client_));
    }

    ssh_key presented = nullptr;
    if (ssh_get_server_publickey(client_, &presented) != SSH_OK) fail_ssh("no host key");
    detail::KeyPtr key(presented);
    char* blob = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &blob) != SSH_OK) fail_ssh("unreadable host key");
    host_key_ = HostKey{ssh_key_type_to_char(ssh_key_type(key.get())), blob};
    ssh_string_free_char(blob);

    const std::string host_name = known_hosts_name(endpoint_.host, endpoint_.port);
    bool trusted_now = false;
    switch (ssh_session_is_known_server(client_)) {
        case SSH_KNOWN_HOSTS_OK:
            break;
        case SSH_KNOWN_HOSTS_CHANGED:
        case SSH_KNOWN_HOSTS_OTHER:
            throw HostKeyRejected(
                name + ": the host key of " + host_name + " (SHA256:" + fingerprint(host_key_) +
                ") differs from the one in " + known_hosts + "; refusing to connect");
        case SSH_KNOWN_HOSTS_NOT_FOUND:
        case SSH_KNOWN_HOSTS_UNKNOWN:
            policy_.missing_host_key(host_name, host_key_);
            trusted_now = true;
            break;
        case SSH_KNOWN_HOSTS_ERROR:
            fail_ssh("cannot check the host key against " + known_hosts);
    }

    try {
        authenticate(login);
    } catch (const ConnectionLost&) {
        if (!trusted_now || !retry_after_new_key) throw;
        // The policy's decision (an operator's answer) may take longer than the server waits for
        // a login (sshd's login grace time). A recorded key is known now: the new connection asks
        // nothing.
        close_locked();
        connect_and_log_in(login, false);
        return;
    }
    detail::set_time_limit(client_, timings_.channel);
}

void Session::authenticate(const Login& login) {
    int rc = ssh_userauth_none(client_, nullptr);
    if (rc == SSH_AUTH_SUCCESS) return;
    if (rc == SSH_AUTH_ERROR) fail_ssh("SSH authentication failed");
    const int methods = ssh_userauth_list(client_, nullptr);
    if (login.offer_keys && (methods & SSH_AUTH_METHOD_PUBLICKEY) != 0 && offer_keys(login)) return;
    const std::string* password = login.password;
    if (password != nullptr && (methods & SSH_AUTH_METHOD_PASSWORD) != 0) {
        rc = ssh_userauth_password(client_, nullptr, password->c_str());
        if (rc == SSH_AUTH_SUCCESS) return;
        if (rc == SSH_AUTH_ERROR) fail_ssh("SSH authentication failed");
    } else if (password != nullptr && (methods & SSH_AUTH_METHOD_INTERACTIVE) != 0) {
        if (answer_keyboard_interactive(*password)) return;
    }
    throw AuthenticationFailed(endpoint_.name + ": SSH authentication as " + endpoint_.user +
                               " on " + endpoint_.host + " failed");
}

// The key file, then the agent's keys and the default key files, in this order.
bool Session::offer_keys(const Login& login) {
    auto accepted = [&](int result) {
        if (result == SSH_AUTH_SUCCESS) return true;
        if (ssh_is_connected(client_) != 1) {
            throw KeysCutOff(endpoint_.name + ": the server hung up while SSH keys were offered: " +
                             ssh_get_error(client_));
        }
        return false;
    };
    if (login.key_file) {
        // A key file that cannot be used (missing, protected by a passphrase, not a private key)
        // is told once and left out: the other ways in remain.
        const fs::path path = expand_home(*login.key_file);
        ssh_key loaded = nullptr;
        const int rc =
            ssh_pki_import_privkey_file(path.string().c_str(), nullptr, nullptr, nullptr, &loaded);
        detail::KeyPtr key(loaded);
        if (rc != SSH_OK && !key_file_reported_) {
            key_file_reported_ = true;
            if (login.unusable_key) {
                login.unusable_key(path, rc == SSH_EOF
                                             ? "it cannot be read"
                                             : "it needs a passphrase or is not a private key");
            }
        }
        if (rc == SSH_OK && accepted(ssh_userauth_publickey(client_, nullptr, key.get()))) {
            return true;
        }
    }
    if (!login.agent_and_default_keys) return false;
    const char* agent = std::getenv("SSH_AUTH_SOCK");
    // An unreachable agent is no reason to give up on the other ways in.
    if (agent != nullptr && *agent != '\0' && accepted(ssh_userauth_agent(client_, nullptr))) {
        return true;
    }
    const fs::path folder = home_folder() / ".ssh";
    for (const char* file : kDefaultKeys) {
        const fs::path path = folder / file;
        std::error_code error;
        if (!fs::is_regular_file(path, error)) continue;
        ssh_key loaded = nullptr;
        // A key with a passphrase cannot be used without asking; it is skipped.
        if (ssh_pki_import_privkey_file(path.string().c_str(), nullptr, nullptr, nullptr,
                                        &loaded) != SSH_OK) {
            continue;
        }
        detail::KeyPtr key(loaded);
        if (accepted(ssh_userauth_publickey(client_, nullptr, key.get()))) return true;
    }
    return false;
}

// Servers that check passwords through PAM may offer only keyboard-interactive: the password is
// the answer to its one hidden prompt. Any other question is not ours to answer.
bool Session::answer_keyboard_interactive(const std::string& password) {
    bool answered = false;
    for (int round = 0; round < kKeyboardRounds; ++round) {
        const int rc = ssh_userauth_kbdint(client_, nullptr, nullptr);
        if (rc == SSH_AUTH_SUCCESS) return true;
        if (rc == SSH_AUTH_ERROR) fail_ssh("SSH authentication failed");
        if (rc != SSH_AUTH_INFO) return false;
        const int prompts = ssh_userauth_kbdint_getnprompts(client_);
        if (prompts == 0) continue;
        char echo = 1;
        ssh_userauth_kbdint_getprompt(client_, 0, &echo);
        if (answered || prompts != 1 || echo != 0) return false;
        if (ssh_userauth_kbdint_setanswer(client_, 0, password.c_str()) < 0) {
            fail_ssh("SSH authentication failed");
        }
        answered = true;
    }
    return false;
}

void Session::close() {
    std::lock_guard lock(mutex_);
    close_locked();
}

void Session::close_locked() {
    if (keepalive_.joinable()) {
        keepalive_.request_stop();
        keepalive_wake_.notify_all();
        keepalive_.join();
    }
    if (client_ == nullptr) return;
    // libssh closes the socket that it was given only after a failure on it; otherwise it is
    // ours to close. Its own record tells which, whatever became of the number since.
    const bool ours = socket_ != kNoSocket && ssh_get_fd(client_) == socket_;
    ssh_disconnect(client_);
    ssh_free(client_);  // frees the connection's channels too
    client_ = nullptr;
    silent_ = false;
    ++connection_;
    if (ours) platform::close_socket(socket_);
    socket_ = kNoSocket;
}

HostKey Session::host_key() const {
    std::lock_guard lock(mutex_);
    require_connection();
    return host_key_;
}

// ---- keepalives

// `interval` is the one the connection was opened with: the timings themselves are read only with
// the lock held.
void Session::keepalive_loop(std::stop_token stop, milliseconds interval) {
    Clock::duration wait = interval;
    while (!stop.stop_requested()) {
        {
            std::unique_lock wake_lock(keepalive_mutex_);
            keepalive_wake_.wait_for(wake_lock, stop, wait, [] { return false; });
        }
        if (stop.stop_requested()) return;
        std::unique_lock lock(mutex_, std::try_to_lock);
        // Whoever holds the connection now takes in its packets, and a command looks after
        // keepalives itself: try again a little later.
        wait = interval / 10;
        if (!lock.owns_lock() || client_ == nullptr || silent_) continue;
        // Take in what has arrived (a keepalive's answer among it) before judging the silence.
        // A connection that cannot be watched is judged by what was read before.
        try {
            detail::SessionEvent(client_, endpoint_.name).wait(milliseconds::zero());
        } catch (const SshError&) {
        }
        // A silent server is only marked here: alive() then tells the owner, whose next
        // operation replaces the connection.
        if (!server_answers()) continue;
        wait = std::max<Clock::duration>(next_keepalive() - Clock::now(), interval / 10);
    }
}

// Sent without waiting for the answer: a server that has gone quiet must never hold the session
// for the channel limit. The answer is taken in with the packets that are read next; while one
// is still owed, libssh's first call here only collects it, and the second call sends.
void Session::send_keepalive() {
    ssh_set_blocking(client_, 0);
    ssh_send_keepalive(client_);
    ssh_send_keepalive(client_);
    ssh_set_blocking(client_, 1);
}

Clock::time_point Session::next_keepalive() const {
    return heard_at_ + timings_.keepalive * (unanswered_ + 1);
}

bool Session::server_answers() {
    const auto now = Clock::now();
    if (received_->in_bytes != heard_bytes_) {
        heard_bytes_ = received_->in_bytes;
        heard_at_ = now;
        unanswered_ = 0;
    }
    if (silent_) return false;
    if (timings_.keepalive <= milliseconds::zero() || now < next_keepalive()) return true;
    if (unanswered_ >= timings_.keepalive_count) {
        silent_ = true;
        return false;
    }
    send_keepalive();
    ++unanswered_;
    return true;
}

void Session::fail_silent() {
    const auto silence =
        std::chrono::duration_cast<milliseconds>(timings_.keepalive * (unanswered_ + 1));
    const auto seconds = std::max<milliseconds::rep>(silence.count() / 1000, 1);
    throw ConnectionLost(endpoint_.name + ": SSH connection lost: no answer from the server for " +
                         std::to_string(seconds) + " s, not even to keepalives");
}

// ---- commands

namespace {

// An exec channel, freed with the lock held and only while its connection lasts (libssh frees
// the channels of a connection that it ends).
class CommandChannel {
  public:
    CommandChannel(ssh_channel channel, const std::uint64_t& connection, std::uint64_t opened_on)
        : channel_(channel), connection_(connection), opened_on_(opened_on) {}
    CommandChannel(const CommandChannel&) = delete;
    CommandChannel& operator=(const CommandChannel&) = delete;
    ~CommandChannel() {
        if (channel_ == nullptr || connection_ != opened_on_) return;
        ssh_remove_channel_callbacks(channel_, &callbacks_);
        ssh_channel_close(channel_);
        ssh_channel_free(channel_);
    }
    ssh_channel get() const { return channel_; }
    bool lasts() const { return connection_ == opened_on_; }
    void watch_exit(ExitState& state) {
        ssh_callbacks_init(&callbacks_);
        callbacks_.userdata = &state;
        callbacks_.channel_exit_status_function = on_exit_status;
        ssh_set_channel_callbacks(channel_, &callbacks_);
    }

  private:
    ssh_channel channel_;
    const std::uint64_t& connection_;
    std::uint64_t opened_on_;
    ssh_channel_callbacks_struct callbacks_{};
};

}  // namespace

Exit Session::exec(std::string_view command, const OutputSinks& sinks, milliseconds timeout) {
    const auto start = Clock::now();
    const std::string& name = endpoint_.name;
    std::unique_lock lock(mutex_);
    require_connection();
    ExitState exit;
    // Declared after the lock: freed while it is still held.
    CommandChannel channel(ssh_channel_new(client_), connection_, connection_);
    if (channel.get() == nullptr) fail_ssh("cannot create an SSH channel");
    int rc = ssh_channel_open_session(channel.get());
    if (rc == SSH_AGAIN) throw TimeoutError(name + ": opening an SSH channel timed out");
    if (rc != SSH_OK) fail_ssh("cannot open an SSH channel");
    channel.watch_exit(exit);
    const std::string line(command);
    rc = ssh_channel_request_exec(channel.get(), line.c_str());
    if (rc == SSH_AGAIN) throw TimeoutError(name + ": starting the command timed out");
    if (rc != SSH_OK) fail_ssh("cannot start the command");
    // Commands get no input: one that reads it ends at once instead of waiting out its limit.
    // A connection that is already gone shows in the loop below, where the exit status that may
    // have come first still counts.
    ssh_channel_send_eof(channel.get());

    std::vector<char> buffer(kReadSize);
    // A server that reboots right after a command may hang up once its exit status is sent: the
    // status stands, and whatever the connection took with it is lost.
    bool hung_up_after_exit = false;
    auto lost_after_exit = [&] {
        hung_up_after_exit = exit.received && ssh_is_connected(client_) != 1;
        return hung_up_after_exit;
    };
    auto ready = [&](int is_stderr) {
        if (hung_up_after_exit) return false;
        const int available = ssh_channel_poll(channel.get(), is_stderr);
        if (available == SSH_ERROR) {
            if (lost_after_exit()) return false;
            fail_ssh("reading the command output failed");
        }
        return available > 0;
    };
    auto read = [&](int is_stderr) {
        const int n = ssh_channel_read_timeout(channel.get(), buffer.data(), kReadSize, is_stderr,
                                               detail::to_ms(timings_.channel));
        if (n == SSH_ERROR) {
            if (lost_after_exit()) return;
            fail_ssh("reading the command output failed");
        }
        if (n == SSH_AGAIN) throw TimeoutError(name + ": reading the command output timed out");
        const auto& sink = is_stderr != 0 ? sinks.err : sinks.out;
        if (n > 0 && sink) sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    };
    // Checked after every read too: a command that never pauses its output must still end.
    auto check_deadline = [&] {
        if (Clock::now() - start > timeout) throw TimeoutError(name + ": remote command timed out");
    };
    // Output may still be on its way when the exit status arrives: one more idle pass is granted
    // for it unless the server has already ended the stream.
    bool grace_used = false;
    for (;;) {
        if (ready(0)) {
            read(0);
            check_deadline();
            continue;
        }
        while (ready(1)) {
            read(1);
            check_deadline();
        }
        const bool connected = ssh_is_connected(client_) == 1;
        if (exit.received || ssh_channel_is_closed(channel.get())) {
            if (ready(0) || ready(1)) continue;
            if (!connected || grace_used || ssh_channel_is_eof(channel.get()) ||
                ssh_channel_is_closed(channel.get())) {
                return Exit{exit.received ? exit.status : -1};
            }
            grace_used = true;
        } else if (!connected) {
            fail_ssh("the command was cut off");
        }
        check_deadline();
        // Wake as soon as anything arrives, instead of sleeping out the whole pass. The event also
        // takes in packets that polling the channel no longer reads once its streams have ended
        // (the exit status, the channel's close). A connection lost here is judged on the next
        // pass, once it is known whether the exit status came first.
        detail::SessionEvent(client_, name).wait(timings_.idle_pass);
        // A quiet command is normal; a server that answers not even a keepalive is gone.
        if (!server_answers()) fail_silent();
        // Between passes the streams of other threads have their turn on the connection.
        lock.unlock();
        lock.lock();
        if (!channel.lasts()) {
            throw ConnectionLost(name + ": the connection was closed under a running command");
        }
    }
}

}  // namespace quolt::ssh
