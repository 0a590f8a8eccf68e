#pragma once
// What a setup stage may do on one server. `Remote` implements it over SSH; the stages' tests use
// a recording fake, so the commands, files and modes that a stage sends can be checked exactly.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "quolt/setup/host_key.hpp"

namespace quolt::setup {

struct RunResult {
    // The exit status; -1 when the channel ended without one; absent only in the
    // disconnect-tolerant mode, after the connection was lost.
    std::optional<int> status;
    // What was received on both streams, in the order in which it was read: the last 512 KiB of
    // it (ssh::OutputTail), which is all that answers and failure messages need.
    std::string output;
};

struct RunOptions {
    bool display = false;           // stream the output to the console as it arrives
    bool allow_disconnect = false;  // a lost connection ends the command instead of failing
    std::chrono::milliseconds timeout = std::chrono::seconds(2400);
};

class Server;

// What `check` returns for a command that ran: its output when the status is 0, else a Refusal
// naming the server, the status and the command, with the output's last 3500 characters.
std::string checked_output(const Server& server, std::string_view command, const RunResult& result);

class Server {
  public:
    virtual ~Server() = default;

    // The session's name for messages ("Entry", "Exit") and the server's address.
    virtual const std::string& name() const = 0;
    virtual const std::string& host() const = 0;
    // The server's SSH port.
    virtual int port() const = 0;
    // Ends the connection; the next operation connects again. Nothing happens on a closed session.
    virtual void close() = 0;

    virtual RunResult run(std::string_view command, const RunOptions& options = {}) = 0;
    // The output; throws Refusal when the status is anything but 0.
    virtual std::string check(std::string_view command, bool display = false) = 0;
    // Whether the path exists and is not empty.
    virtual bool exists(std::string_view path) = 0;
    // Replaces the file atomically with `raw` and gives it `mode`. Data that begins with "#!" is a
    // script: its CR LF line ends become LF.
    virtual void put(std::string_view path, std::string_view raw, unsigned mode = 0600) = 0;
    virtual std::string read(std::string_view path) = 0;
    // Reconnects (never asking for a password) until "id -u" succeeds; throws Refusal at the
    // deadline.
    virtual void wait_online(std::chrono::milliseconds limit = std::chrono::seconds(480)) = 0;
    // The host key that the server presented; connects first.
    virtual HostKey host_key() = 0;
};

}  // namespace quolt::setup
