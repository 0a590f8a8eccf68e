#pragma once
// One SSH connection as root to one server: shell commands with their output streamed to the
// operator, atomic uploads and reads over SFTP, and waiting for the server after a reboot.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "quolt/errors.hpp"
#include "quolt/setup/console.hpp"
#include "quolt/setup/host_key.hpp"
#include "quolt/setup/server.hpp"
#include "quolt/setup/socket.hpp"

struct ssh_session_struct;
struct sftp_session_struct;

namespace quolt::setup {

// The connection ended under a running operation (the server closed it or went away).
class ConnectionLost : public SshError {
  public:
    using SshError::SshError;
};

// The session's time limits. The defaults are the engine's; tests shorten them.
struct RemoteTimings {
    std::chrono::milliseconds handshake =
        std::chrono::seconds(18);                                  // TCP, banner, each auth answer
    std::chrono::milliseconds channel = std::chrono::seconds(40);  // each blocking channel step
    std::chrono::milliseconds keepalive = std::chrono::seconds(20);  // idle time before a keepalive
    std::chrono::milliseconds idle_pass = std::chrono::milliseconds(150);
    std::chrono::milliseconds reconnect_pause = std::chrono::seconds(8);  // wait_online
    // An SFTP upload or read may take this long, plus a second for each 64 KiB it moves.
    std::chrono::milliseconds transfer = std::chrono::seconds(120);
};

class Remote : public Server {
  public:
    // A closed session; nothing is contacted. A leading "~" of `key` is expanded at each
    // connection.
    Remote(SetupConsole& console, std::string name, std::string host, int port,
           std::optional<std::string> key = std::nullopt);
    ~Remote() override;
    Remote(const Remote&) = delete;
    Remote& operator=(const Remote&) = delete;

    const std::string& name() const override { return name_; }
    const std::string& host() const override { return host_; }
    int port() const override { return port_; }
    const std::filesystem::path& known_hosts() const { return known_hosts_; }
    void set_timings(const RemoteTimings& timings) { timings_ = timings; }

    // Does nothing while the connection is alive. Otherwise connects, confirms a new host key with
    // the operator, and authenticates by key file, agent, default keys and the remembered
    // password; with `ask_password`, a failed attempt asks for the password and tries once more.
    void connect(bool ask_password = true);
    void close() override;

    RunResult run(std::string_view command, const RunOptions& options = {}) override;
    std::string check(std::string_view command, bool display = false) override;
    bool exists(std::string_view path) override;
    void put(std::string_view path, std::string_view raw, unsigned mode = 0600) override;
    std::string read(std::string_view path) override;
    void wait_online(std::chrono::milliseconds limit = std::chrono::seconds(480)) override;
    HostKey host_key() override;

  private:
    class Sftp;

    bool alive() const;
    void log_in(bool ask_password);
    void open_connection(bool offer_keys);
    void authenticate(bool offer_keys);
    bool offer_keys();
    bool answer_keyboard_interactive();
    RunResult run_locked(std::string_view command, const RunOptions& options, bool ask_password);
    void close_locked();
    [[noreturn]] void fail_ssh(const std::string& what);
    void touch();
    void keepalive_loop(std::stop_token stop);
    void send_keepalive();

    SetupConsole& console_;
    std::string name_;
    std::string host_;
    int port_;
    std::optional<std::string> key_;
    std::optional<std::string> password_;
    bool key_file_reported_ = false;  // an unusable key file is reported once per session
    std::filesystem::path known_hosts_;
    RemoteTimings timings_;

    // One thread at a time uses the connection; the keepalive thread only when no one else does.
    std::recursive_mutex mutex_;
    ssh_session_struct* client_ = nullptr;
    Socket socket_ = kNoSocket;
    HostKey host_key_;
    std::atomic<std::chrono::steady_clock::rep> last_traffic_{0};
    std::jthread keepalive_;
    std::mutex keepalive_mutex_;
    std::condition_variable_any keepalive_wake_;
};

}  // namespace quolt::setup
