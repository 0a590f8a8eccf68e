#pragma once
// One SSH connection as root to one server: shell commands with their output streamed to the
// operator, atomic uploads and reads over SFTP, and waiting for the server after a reboot. The
// connection itself is the session core's; this adds the operator: the host-key question, the
// password prompt and the engine's refusals.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quolt/errors.hpp"
#include "quolt/setup/console.hpp"
#include "quolt/setup/host_key.hpp"
#include "quolt/setup/server.hpp"
#include "quolt/ssh.hpp"
#include "quolt/ssh/output_tail.hpp"

namespace quolt::setup {

using ssh::ConnectionLost;

// The session's time limits. The defaults are the engine's; tests shorten them.
struct RemoteTimings : ssh::Timings {
    std::chrono::milliseconds reconnect_pause = std::chrono::seconds(8);  // wait_online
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

    const std::string& name() const override { return session_.endpoint().name; }
    const std::string& host() const override { return session_.endpoint().host; }
    int port() const override { return session_.endpoint().port; }
    const std::filesystem::path& known_hosts() const { return session_.known_hosts(); }
    void set_timings(const RemoteTimings& timings);

    // Does nothing while the connection is alive. Otherwise connects, confirms a new host key with
    // the operator, and authenticates by key file, agent, default keys and the remembered
    // password; with `ask_password`, a failed attempt asks for the password and tries once more.
    void connect(bool ask_password = true);
    void close() override;

    // The console hears all of the output as it arrives; the result's output is its last
    // ssh::OutputTail::kDefaultLimit bytes (512 KiB of both streams together, in arrival order).
    // A command that outlives its timeout fails with TimeoutError, however busy its output; a
    // server that stops answering even keepalives (two minutes by default) is ConnectionLost.
    RunResult run(std::string_view command, const RunOptions& options = {}) override;
    std::string check(std::string_view command, bool display = false) override;
    bool exists(std::string_view path) override;
    void put(std::string_view path, std::string_view raw, unsigned mode = 0600) override;
    std::string read(std::string_view path) override;
    void wait_online(std::chrono::milliseconds limit = std::chrono::seconds(480)) override;
    HostKey host_key() override;

  private:
    void log_in(bool ask_password);
    ssh::Login login(bool offer_keys) const;
    RunResult run_locked(std::string_view command, const RunOptions& options, bool ask_password);

    SetupConsole& console_;
    std::optional<std::string> key_;
    std::optional<std::string> password_;
    std::chrono::milliseconds reconnect_pause_ = RemoteTimings{}.reconnect_pause;
    ConfirmHostKey confirm_;  // before the session, which holds on to it
    ssh::Session session_;
    // A command and the connection it needs are one step for the engine.
    std::recursive_mutex mutex_;
};

}  // namespace quolt::setup
