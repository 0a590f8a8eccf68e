#pragma once
// The panel relay: one SSH connection per deployment to its entry server, opened on demand with
// the host keys the owner accepted and the deployment's own credentials, each request on a
// direct-tcpip channel of its own to the device panel.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <quolt/control.hpp>
#include <quolt/errors.hpp>
#include <string>
#include <string_view>
#include <thread>

namespace quolt::control {

// Why a relay failed, for the owner's advice; each is one of the service's usual failure kinds.
// The entry server's host key is not among the accepted ones (unknown or changed).
class HostKeyNotAccepted : public SshError {
  public:
    using SshError::SshError;
};
// No way in was accepted; further relays wait for a new password.
class LoginRefused : public SshError {
  public:
    using SshError::SshError;
};
// The entry server did not answer, or the connection failed, within the relay's limits.
class ServerUnreachable : public SshError {
  public:
    using SshError::SshError;
};
// The panel's files are missing or it does not listen: it is not installed or not running.
class PanelUnavailable : public OsError {
  public:
    using OsError::OsError;
};
// The panel answered with a status other than 200.
class PanelRejected : public ValidationError {
  public:
    explicit PanelRejected(int status)
        : ValidationError("Agent rejected request (" + std::to_string(status) + ")"),
          status_(status) {}
    int status() const noexcept { return status_; }

  private:
    int status_;
};

// Whether the relay passes `path` on to the panel.
bool allowed_panel_path(std::string_view path);

class Relay {
  public:
    explicit Relay(Relaying settings);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // One request to the panel of `deployment` (a validated deployment), logging in with its key
    // file and `password` (empty: none).
    PanelReply agent(const Json& deployment, const std::string& password, std::string_view path,
                     const std::optional<Json>& data);

    // The deployment's credentials changed: a refused login may be tried again.
    void credentials_changed(const std::string& identifier);
    // Every remembered password is gone: connections close and refused logins may be tried again.
    void close_all();

  private:
    struct Link;
    struct Entry;
    struct Identity {
        std::string host;
        int port = 0;
        std::string key;
        bool operator==(const Identity&) const = default;
    };

    std::shared_ptr<Link> acquire(const std::string& identifier, const Identity& identity,
                                  const std::string& password);
    std::shared_ptr<Link> open(const Identity& identity, const std::string& password);
    void retire(const std::string& identifier, const std::shared_ptr<Link>& link);
    void close_idle(std::stop_token stop);

    const Relaying settings_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::condition_variable_any idle_wake_;
    std::jthread idle_closer_;  // last: stopped before the members it uses go
};

}  // namespace quolt::control
