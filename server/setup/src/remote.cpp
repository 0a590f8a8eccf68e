#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive works from a client too

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform.hpp"
#include "quolt/setup/remote.hpp"
#include "quolt/setup/text.hpp"
#include "quolt/utf8.hpp"
#include "ssh_detail.hpp"

namespace quolt::setup {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr std::size_t kReadSize = 65536;
constexpr std::size_t kFailureTail = 3500;
// Tried in this order when neither the given key nor the agent gets in.
constexpr const char* kDefaultKeys[] = {"id_ed25519", "id_ecdsa", "id_rsa"};

// No key or password was accepted; the caller may ask for the password and try once more.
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

// A server that asks more than this is not asking for a password.
constexpr int kKeyboardRounds = 4;

int to_ms(milliseconds limit) {
    return static_cast<int>(std::min<milliseconds::rep>(limit.count(), 1 << 30));
}

fs::path expand_home(const std::string& path) {
    if (path == "~") return home_folder();
    if (path.starts_with("~/")) return home_folder() / path.substr(2);
    return path;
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

class Channel {
  public:
    explicit Channel(ssh_session session) : channel_(ssh_channel_new(session)) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() {
        if (channel_ == nullptr) return;
        ssh_remove_channel_callbacks(channel_, &callbacks_);
        ssh_channel_close(channel_);
        ssh_channel_free(channel_);
    }
    ssh_channel get() const { return channel_; }
    void watch_exit(ExitState& state) {
        ssh_callbacks_init(&callbacks_);
        callbacks_.userdata = &state;
        callbacks_.channel_exit_status_function = on_exit_status;
        ssh_set_channel_callbacks(channel_, &callbacks_);
    }

  private:
    ssh_channel channel_;
    ssh_channel_callbacks_struct callbacks_{};
};

// The session's socket in an event of its own, for the idle passes of a command.
class SessionEvent {
  public:
    SessionEvent(ssh_session session, const std::string& name)
        : session_(session), event_(ssh_event_new()) {
        if (event_ != nullptr && ssh_event_add_session(event_, session_) != SSH_OK) {
            ssh_event_free(event_);
            event_ = nullptr;
        }
        if (event_ == nullptr) throw SshError(name + ": cannot watch the SSH connection");
    }
    SessionEvent(const SessionEvent&) = delete;
    SessionEvent& operator=(const SessionEvent&) = delete;
    ~SessionEvent() {
        ssh_event_remove_session(event_, session_);
        ssh_event_free(event_);
    }
    ssh_event get() const { return event_; }

  private:
    ssh_session session_;
    ssh_event event_;
};

std::string failure_kind(const Error& failure) {
    if (dynamic_cast<const ConnectionLost*>(&failure)) return "end of stream";
    if (dynamic_cast<const TimeoutError*>(&failure)) return "timeout";
    if (dynamic_cast<const OsError*>(&failure)) return "OS/I-O error";
    return "SSH failure";
}

}  // namespace

Remote::Remote(SetupConsole& console, std::string name, std::string host, int port,
               std::optional<std::string> key)
    : console_(console),
      name_(std::move(name)),
      host_(std::move(host)),
      port_(port),
      key_(std::move(key)),
      known_hosts_(default_known_hosts()) {}

Remote::~Remote() {
    close();
    if (password_) platform::secure_zero(*password_);
}

bool Remote::alive() const {
    return client_ != nullptr && ssh_is_connected(client_) == 1;
}

void Remote::touch() {
    last_traffic_ = Clock::now().time_since_epoch().count();
}

void Remote::fail_ssh(const std::string& what) {
    std::string reason = client_ != nullptr ? ssh_get_error(client_) : "not connected";
    if (client_ == nullptr || ssh_is_connected(client_) != 1) {
        throw ConnectionLost(name_ + ": SSH connection lost (" + what + "): " + reason);
    }
    throw SshError(name_ + ": " + what + ": " + reason);
}

void Remote::connect(bool ask_password) {
    std::lock_guard lock(mutex_);
    if (alive()) return;
    close_locked();
    try {
        log_in(ask_password);
    } catch (...) {
        close_locked();
        throw;
    }
    touch();
    keepalive_ = std::jthread([this](std::stop_token stop) { keepalive_loop(stop); });
}

void Remote::log_in(bool ask_password) {
    std::optional<AuthenticationFailed> refused;
    try {
        open_connection(true);
        return;
    } catch (const KeysCutOff& cut) {
        close_locked();
        refused = cut;
        if (password_) {
            try {
                open_connection(false);
                return;
            } catch (const AuthenticationFailed& again) {
                close_locked();
                refused = again;
            }
        }
    } catch (const AuthenticationFailed& failure) {
        close_locked();
        refused = failure;
    }
    if (!ask_password) throw *refused;
    console_.info("Authentication by SSH key failed on " + name_ + " (" + host_ + ").");
    if (password_) platform::secure_zero(*password_);
    password_ = console_.password("root password for " + name_ + ": ");
    // The keys were refused already; offering them again could only use up the server's
    // attempts before the password is heard.
    open_connection(false);
}

void Remote::open_connection(bool offer_keys) {
    socket_ = platform::connect_tcp(name_, host_, port_, timings_.handshake);
    client_ = ssh_new();
    if (client_ == nullptr) {
        platform::close_socket(socket_);
        socket_ = kNoSocket;
        throw SshError(name_ + ": cannot create an SSH session");
    }
    int off = 0;
    ssh_options_set(client_, SSH_OPTIONS_HOST, host_.c_str());
    ssh_options_set(client_, SSH_OPTIONS_PORT, &port_);
    ssh_options_set(client_, SSH_OPTIONS_USER, "root");
    ssh_options_set(client_, SSH_OPTIONS_PROCESS_CONFIG, &off);
    ssh_options_set(client_, SSH_OPTIONS_KNOWNHOSTS, known_hosts_.c_str());
    // Only the user's own known_hosts decides which keys are trusted.
    ssh_options_set(client_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(client_, SSH_OPTIONS_FD, &socket_);
    detail::set_time_limit(client_, timings_.handshake);
    if (ssh_connect(client_) != SSH_OK) {
        throw SshError(name_ + ": SSH handshake with " + host_ +
                       " failed: " + ssh_get_error(client_));
    }

    ssh_key presented = nullptr;
    if (ssh_get_server_publickey(client_, &presented) != SSH_OK) fail_ssh("no host key");
    detail::KeyPtr key(presented);
    char* blob = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &blob) != SSH_OK) fail_ssh("unreadable host key");
    host_key_ = HostKey{ssh_key_type_to_char(ssh_key_type(key.get())), blob};
    ssh_string_free_char(blob);

    std::string host_name = known_hosts_name(host_, port_);
    bool asked = false;
    switch (ssh_session_is_known_server(client_)) {
        case SSH_KNOWN_HOSTS_OK:
            break;
        case SSH_KNOWN_HOSTS_CHANGED:
        case SSH_KNOWN_HOSTS_OTHER:
            throw SshError(name_ + ": the host key of " + host_name +
                           " (SHA256:" + fingerprint(host_key_) + ") differs from the one in " +
                           known_hosts_.string() + "; refusing to connect");
        case SSH_KNOWN_HOSTS_NOT_FOUND:
        case SSH_KNOWN_HOSTS_UNKNOWN:
            ConfirmHostKey(console_, known_hosts_).missing_host_key(host_name, host_key_);
            asked = true;
            break;
        case SSH_KNOWN_HOSTS_ERROR:
            fail_ssh("cannot check the host key against " + known_hosts_.string());
    }

    try {
        authenticate(offer_keys);
    } catch (const ConnectionLost&) {
        if (!asked) throw;
        // The operator's answer may take longer than the server waits for a login (sshd's
        // login grace time). The key is trusted now: a new connection asks nothing.
        close_locked();
        open_connection(offer_keys);
        return;
    }
    detail::set_time_limit(client_, timings_.channel);
}

void Remote::authenticate(bool keys) {
    int rc = ssh_userauth_none(client_, nullptr);
    if (rc == SSH_AUTH_SUCCESS) return;
    if (rc == SSH_AUTH_ERROR) fail_ssh("SSH authentication failed");
    int methods = ssh_userauth_list(client_, nullptr);
    if (keys && (methods & SSH_AUTH_METHOD_PUBLICKEY) != 0 && offer_keys()) return;
    if (password_ && (methods & SSH_AUTH_METHOD_PASSWORD) != 0) {
        rc = ssh_userauth_password(client_, nullptr, password_->c_str());
        if (rc == SSH_AUTH_SUCCESS) return;
        if (rc == SSH_AUTH_ERROR) fail_ssh("SSH authentication failed");
    } else if (password_ && (methods & SSH_AUTH_METHOD_INTERACTIVE) != 0) {
        if (answer_keyboard_interactive()) return;
    }
    throw AuthenticationFailed(name_ + ": SSH authentication as root on " + host_ + " failed");
}

// The key file, the agent's keys and the default key files, in this order.
bool Remote::offer_keys() {
    auto accepted = [&](int result) {
        if (result == SSH_AUTH_SUCCESS) return true;
        if (ssh_is_connected(client_) != 1) {
            throw KeysCutOff(name_ + ": the server hung up while SSH keys were offered: " +
                             ssh_get_error(client_));
        }
        return false;
    };
    if (key_) {
        // A key file that cannot be used (missing, protected by a passphrase, not a private key)
        // is reported once and left out: the agent, the default keys and the password remain.
        fs::path path = expand_home(*key_);
        ssh_key loaded = nullptr;
        int rc = ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &loaded);
        detail::KeyPtr key(loaded);
        if (rc != SSH_OK && !key_file_reported_) {
            key_file_reported_ = true;
            console_.info(name_ + ": cannot use the SSH key " + path.string() +
                          (rc == SSH_EOF ? " (it cannot be read)"
                                         : " (it needs a passphrase or is not a private key)") +
                          "; trying the agent, the default keys and the password.");
        }
        if (rc == SSH_OK && accepted(ssh_userauth_publickey(client_, nullptr, key.get()))) {
            return true;
        }
    }
    const char* agent = std::getenv("SSH_AUTH_SOCK");
    // An unreachable agent is no reason to give up on the other ways in.
    if (agent != nullptr && *agent != '\0' && accepted(ssh_userauth_agent(client_, nullptr))) {
        return true;
    }
    fs::path folder = home_folder() / ".ssh";
    for (const char* file : kDefaultKeys) {
        fs::path path = folder / file;
        std::error_code error;
        if (!fs::is_regular_file(path, error)) continue;
        ssh_key loaded = nullptr;
        // A key with a passphrase cannot be used without asking; it is skipped.
        if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &loaded) !=
            SSH_OK) {
            continue;
        }
        detail::KeyPtr key(loaded);
        if (accepted(ssh_userauth_publickey(client_, nullptr, key.get()))) return true;
    }
    return false;
}

// Servers that check passwords through PAM may offer only keyboard-interactive: the password is
// the answer to its one hidden prompt. Any other question is not ours to answer.
bool Remote::answer_keyboard_interactive() {
    bool answered = false;
    for (int round = 0; round < kKeyboardRounds; ++round) {
        int rc = ssh_userauth_kbdint(client_, nullptr, nullptr);
        if (rc == SSH_AUTH_SUCCESS) return true;
        if (rc == SSH_AUTH_ERROR) fail_ssh("SSH authentication failed");
        if (rc != SSH_AUTH_INFO) return false;
        int prompts = ssh_userauth_kbdint_getnprompts(client_);
        if (prompts == 0) continue;
        char echo = 1;
        ssh_userauth_kbdint_getprompt(client_, 0, &echo);
        if (answered || prompts != 1 || echo != 0) return false;
        if (ssh_userauth_kbdint_setanswer(client_, 0, password_->c_str()) < 0) {
            fail_ssh("SSH authentication failed");
        }
        answered = true;
    }
    return false;
}

void Remote::close() {
    std::lock_guard lock(mutex_);
    close_locked();
}

void Remote::close_locked() {
    if (keepalive_.joinable()) {
        keepalive_.request_stop();
        keepalive_wake_.notify_all();
        keepalive_.join();
    }
    if (client_ == nullptr) return;
    // libssh closes the socket that it was given only after a failure on it; otherwise it is
    // ours to close. Its own record tells which, whatever became of the number since.
    bool ours = socket_ != kNoSocket && ssh_get_fd(client_) == socket_;
    ssh_disconnect(client_);
    ssh_free(client_);
    client_ = nullptr;
    if (ours) platform::close_socket(socket_);
    socket_ = kNoSocket;
}

void Remote::keepalive_loop(std::stop_token stop) {
    const milliseconds interval = timings_.keepalive;
    while (!stop.stop_requested()) {
        auto idle = Clock::now() - Clock::time_point(Clock::duration(last_traffic_.load()));
        auto wait = std::max<Clock::duration>(interval - idle, interval / 10);
        {
            std::unique_lock wake_lock(keepalive_mutex_);
            keepalive_wake_.wait_for(wake_lock, stop, wait, [] { return false; });
        }
        if (stop.stop_requested()) return;
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || client_ == nullptr) continue;
        idle = Clock::now() - Clock::time_point(Clock::duration(last_traffic_.load()));
        if (idle < interval) continue;
        send_keepalive();
    }
}

// Sent without waiting for the answer: a server that has gone quiet must never hold the session
// for the channel limit. The answer is taken in with the packets that are read next; while one
// is still owed, libssh's first call here only collects it, and the second call sends.
void Remote::send_keepalive() {
    ssh_set_blocking(client_, 0);
    ssh_send_keepalive(client_);
    ssh_send_keepalive(client_);
    ssh_set_blocking(client_, 1);
    touch();
}

RunResult Remote::run(std::string_view command, const RunOptions& options) {
    std::lock_guard lock(mutex_);
    return run_locked(command, options, true);
}

RunResult Remote::run_locked(std::string_view command, const RunOptions& options,
                             bool ask_password) {
    connect(ask_password);
    const auto start = Clock::now();
    RunResult result;
    utf8::StreamDecoder out_text;
    utf8::StreamDecoder err_text;
    auto take = [&](utf8::StreamDecoder& decoder, std::string_view bytes, bool is_stderr) {
        std::string text = decoder.feed(bytes);
        if (text.empty()) return;
        result.output += text;
        if (!options.display) return;
        if (is_stderr) {
            console_.error_output(text);
        } else {
            console_.output(text);
        }
    };
    auto finish_text = [&] {
        std::string rest = out_text.finish();
        result.output += rest;
        if (options.display && !rest.empty()) console_.output(rest);
        rest = err_text.finish();
        result.output += rest;
        if (options.display && !rest.empty()) console_.error_output(rest);
    };

    int status = -1;
    try {
        Channel channel(client_);
        if (channel.get() == nullptr) fail_ssh("cannot create an SSH channel");
        int rc = ssh_channel_open_session(channel.get());
        if (rc == SSH_AGAIN) throw TimeoutError(name_ + ": opening an SSH channel timed out");
        if (rc != SSH_OK) fail_ssh("cannot open an SSH channel");
        ExitState exit;
        channel.watch_exit(exit);
        std::string line(command);
        rc = ssh_channel_request_exec(channel.get(), line.c_str());
        if (rc == SSH_AGAIN) throw TimeoutError(name_ + ": starting the command timed out");
        if (rc != SSH_OK) fail_ssh("cannot start the command");
        // Commands get no input: one that reads it ends at once instead of waiting out its limit.
        // A connection that is already gone shows in the loop below, where the exit status that
        // may have come first still counts.
        ssh_channel_send_eof(channel.get());
        touch();

        SessionEvent waiting(client_, name_);
        std::vector<char> buffer(kReadSize);
        // A server that reboots right after a command may hang up once its exit status is sent:
        // the status stands, and whatever the connection took with it is lost.
        bool hung_up_after_exit = false;
        auto lost_after_exit = [&] {
            hung_up_after_exit = exit.received && ssh_is_connected(client_) != 1;
            return hung_up_after_exit;
        };
        auto ready = [&](int is_stderr) {
            if (hung_up_after_exit) return false;
            int available = ssh_channel_poll(channel.get(), is_stderr);
            if (available == SSH_ERROR) {
                if (lost_after_exit()) return false;
                fail_ssh("reading the command output failed");
            }
            return available > 0;
        };
        auto read = [&](int is_stderr) {
            int n = ssh_channel_read_timeout(channel.get(), buffer.data(), kReadSize, is_stderr,
                                             to_ms(timings_.channel));
            if (n == SSH_ERROR) {
                if (lost_after_exit()) return;
                fail_ssh("reading the command output failed");
            }
            if (n == SSH_AGAIN)
                throw TimeoutError(name_ + ": reading the command output timed out");
            touch();
            take(is_stderr ? err_text : out_text,
                 std::string_view(buffer.data(), static_cast<std::size_t>(std::max(n, 0))),
                 is_stderr != 0);
        };
        // Output may still be on its way when the exit status arrives: one more idle pass is
        // granted for it unless the server has already ended the stream.
        bool grace_used = false;
        for (;;) {
            if (ready(0)) {
                read(0);
                continue;
            }
            while (ready(1)) read(1);
            const bool connected = ssh_is_connected(client_) == 1;
            if (exit.received || ssh_channel_is_closed(channel.get())) {
                if (ready(0) || ready(1)) continue;
                if (!connected || grace_used || ssh_channel_is_eof(channel.get()) ||
                    ssh_channel_is_closed(channel.get())) {
                    status = exit.received ? exit.status : -1;
                    break;
                }
                grace_used = true;
            } else if (!connected) {
                fail_ssh("the command was cut off");
            }
            if (Clock::now() - start > options.timeout) {
                throw TimeoutError(name_ + ": remote command timed out");
            }
            // Wake as soon as anything arrives, instead of sleeping out the whole pass. The event
            // also takes in packets that polling the channel no longer reads once its streams
            // have ended (the exit status, the channel's close). A connection lost here is
            // judged on the next pass, once it is known whether the exit status came first.
            ssh_event_dopoll(waiting.get(), to_ms(timings_.idle_pass));
            auto idle = Clock::now() - Clock::time_point(Clock::duration(last_traffic_.load()));
            if (idle >= timings_.keepalive) send_keepalive();
        }
    } catch (const Error& failure) {
        if (!dynamic_cast<const SshError*>(&failure) && !dynamic_cast<const OsError*>(&failure)) {
            close_locked();
            throw;
        }
        finish_text();
        close_locked();
        if (!options.allow_disconnect) throw;
        console_.info(name_ +
                      ": SSH disconnected (possible installer reboot): " + failure_kind(failure));
        result.status.reset();
        return result;
    } catch (...) {
        close_locked();
        throw;
    }
    finish_text();
    if (status < 0 && options.allow_disconnect) {
        close_locked();
        result.status.reset();
        return result;
    }
    result.status = status;
    return result;
}

std::string checked_output(const Server& server, std::string_view command,
                           const RunResult& result) {
    const int status = result.status.value_or(-1);
    if (status != 0) {
        throw Refusal(server.name() + ": command failed (exit=" + std::to_string(status) +
                      "): " + std::string(command) + "\n" +
                      std::string(utf8::suffix(result.output, kFailureTail)));
    }
    return result.output;
}

std::string Remote::check(std::string_view command, bool display) {
    return checked_output(*this, command, run(command, RunOptions{.display = display}));
}

bool Remote::exists(std::string_view path) {
    return run("test -s " + shell_quote(path)).status == 0;
}

HostKey Remote::host_key() {
    std::lock_guard lock(mutex_);
    connect(true);
    return host_key_;
}

void Remote::wait_online(milliseconds limit) {
    std::lock_guard lock(mutex_);
    close_locked();
    const auto deadline = Clock::now() + limit;
    std::optional<std::string> last_failure;
    while (Clock::now() < deadline) {
        try {
            connect(false);
            // The probe may not outlast the wait itself.
            auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            RunOptions options;
            options.timeout = std::clamp(left, milliseconds(1000), options.timeout);
            if (run_locked("id -u", options, false).status == 0) return;
        } catch (const SshError& failure) {
            last_failure = failure.what();
            close_locked();
        } catch (const OsError& failure) {
            last_failure = failure.what();
            close_locked();
        }
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(timings_.reconnect_pause, left));
    }
    throw Refusal(name_ + ": SSH did not return after installation/reboot: " +
                  last_failure.value_or("the server answered, but \"id -u\" never succeeded"));
}

}  // namespace quolt::setup
