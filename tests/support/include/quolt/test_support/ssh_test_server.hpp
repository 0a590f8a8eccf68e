#pragma once
// A small SSH server on 127.0.0.1 whose behaviour the test controls: it checks one root password
// (by the password method or keyboard-interactive), may hang up during key attempts, answers exec
// requests with scripted replies (output, pauses, exit status, a dropped connection),
// can refuse every login or close every connection for a while, and serves SFTP through
// OpenSSH's sftp-server.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quolt/test_support/openssh.hpp"

namespace quolt::test_support {

// What the server does for one command, step by step. Once the steps are done it sends the end of
// the stream and closes the channel, unless a step dropped the connection or left it hanging.
class ExecReply {
  public:
    struct Step {
        enum class Kind { out, err, pause, exit_status, drop, hang };
        Kind kind = Kind::out;
        std::string data{};
        int value = 0;
    };

    ExecReply& out(std::string text) { return add({Step::Kind::out, std::move(text)}); }
    ExecReply& err(std::string text) { return add({Step::Kind::err, std::move(text)}); }
    ExecReply& pause(std::chrono::milliseconds time) {
        return add({Step::Kind::pause, {}, static_cast<int>(time.count())});
    }
    ExecReply& exit(int status) { return add({Step::Kind::exit_status, {}, status}); }
    // Cuts the TCP connection without any goodbye.
    ExecReply& drop() { return add({Step::Kind::drop}); }
    // Sends nothing more; the channel stays open.
    ExecReply& hang() { return add({Step::Kind::hang}); }

    const std::vector<Step>& steps() const { return steps_; }

  private:
    ExecReply& add(Step step) {
        steps_.push_back(std::move(step));
        return *this;
    }
    std::vector<Step> steps_;
};

class SshTestServer {
  public:
    struct Options {
        std::string password{};  // root's password
        // The reply to each command; by default "id -u" prints 0 and everything else fails.
        std::function<ExecReply(const std::string& command)> exec{};
        // The program that serves the sftp subsystem, with its arguments.
        std::vector<std::string> sftp_server = {"/usr/lib/openssh/sftp-server"};
        // How the password is asked for: the "password" method, or only "keyboard-interactive"
        // (one hidden prompt), as servers that check passwords through PAM do.
        bool keyboard_interactive_only = false;
        // When set, public keys are offered and refused, and the server hangs up on the
        // connection at this many key attempts, as OpenSSH does at its limit of attempts.
        int key_attempts_before_hang_up = 0;
        // When false, keepalive requests are counted and never answered.
        bool answer_keepalives = true;
    };

    explicit SshTestServer(Options options);
    ~SshTestServer();
    SshTestServer(const SshTestServer&) = delete;
    SshTestServer& operator=(const SshTestServer&) = delete;

    int port() const { return port_; }
    const PublicKey& host_key() const { return host_key_; }

    // While offline, every new connection is closed before the SSH banner.
    void set_offline(bool offline) { offline_ = offline; }
    // While refusing, every password is refused.
    void set_refusing(bool refusing) { refusing_ = refusing; }
    // Cuts every open connection without any goodbye, as a server's login grace time does.
    void drop_connections();

    int password_attempts() const { return password_attempts_; }
    int key_attempts() const { return key_attempts_; }
    int keepalives() const { return keepalives_; }
    int connections() const { return connections_; }
    std::vector<std::string> commands() const;

    // Internals, declared here for the server's own callbacks.
    struct Connection;
    struct ChannelState;

  private:
    friend struct SshTestServerAccess;
    void accept_loop();
    void serve(std::unique_ptr<Connection> connection);

    Options options_;
    int port_ = 0;
    PublicKey host_key_;
    void* bind_ = nullptr;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> offline_{false};
    std::atomic<bool> refusing_{false};
    std::atomic<int> password_attempts_{0};
    std::atomic<int> key_attempts_{0};
    std::atomic<int> keepalives_{0};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::vector<int> open_sockets_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace quolt::test_support
