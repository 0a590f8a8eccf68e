#pragma once
// An entry server for the panel relay, inside network and mount namespaces of this process's own:
// OpenSSH's sshd on 192.0.0.9 (root logs in with a key, or with a password from a shadow file that
// only this process sees), the real device panel on 127.0.0.1:8787 of the namespace with its test
// fakes and a device "pc", the panel's files in a folder of the test's own, and a known_hosts file
// that holds the sshd's key as the setup engine records an accepted one. Needs root.
#include <filesystem>
#include <memory>
#include <optional>
#include <quolt/control.hpp>
#include <quolt/process.hpp>
#include <quolt/test_support/openssh.hpp>
#include <quolt/test_support/temp_dir.hpp>
#include <string>
#include <thread>

namespace quolt::control::testing {

class EntryHost {
  public:
    static constexpr const char* address = "192.0.0.9";
    static constexpr const char* password = "entry-root-password-4711";

    struct Options {
        // A network namespace of this process's own, with the server's address on loopback.
        // Without it the caller's namespace must hold the address already (a browser test runs
        // in one with the service).
        bool own_network = true;
        // The firewall of an upstream server: ufw's limit on new SSH connections (the sixth
        // within 30 seconds from one address is dropped).
        bool rate_limit = false;
    };

    explicit EntryHost(Options options);
    EntryHost() : EntryHost(Options{}) {}
    ~EntryHost();
    EntryHost(const EntryHost&) = delete;
    EntryHost& operator=(const EntryHost&) = delete;

    int ssh_port() const { return sshd_->port(); }
    std::filesystem::path client_key() const { return sshd_->client_key(); }
    const std::filesystem::path& known_hosts() const { return known_hosts_; }
    // The folder that holds panel.token and panel.json.
    std::filesystem::path panel_folder() const;
    const std::string& panel_token() const { return panel_token_; }

    // A deployment of this server; with `key`, it logs in with the client key.
    Json deployment(const std::string& id, bool key) const;
    // The relay's settings for this server, with limits short enough for tests.
    Relaying relaying() const;

    // Replaces the recorded host key with another one, as after a reinstalled server.
    void forget_host_key() const;
    void record_other_host_key() const;

    // The panel stops, its files stay: the relay's channel is refused.
    void stop_panel();
    // The panel is replaced by a listener on its port that answers every request with exactly
    // `reply`, or never answers when `reply` is empty.
    void replace_panel(std::string reply);

    // Password logins that sshd refused, and SSH connections the server saw, so far.
    int failed_password_logins() const;
    int ssh_connections() const;
    // SSH connections established right now.
    int open_ssh_connections() const;
    std::string sshd_log() const { return sshd_->log(); }

  private:
    test_support::TempDir folder_;
    std::filesystem::path known_hosts_;
    std::unique_ptr<test_support::Sshd> sshd_;
    std::optional<process::Child> panel_;
    bool panel_running_ = false;
    class Impostor;
    std::unique_ptr<Impostor> impostor_;
    std::filesystem::path panel_root_;
    std::string panel_token_;
};

}  // namespace quolt::control::testing
