#pragma once
// The setup engine's operator hooks. One console is bound for a whole run of the engine, and every
// stage reports through it alone: the command line binds it to the terminal, the provisioning
// worker to its JSON-lines events.
#include <cstdio>
#include <string>
#include <string_view>

namespace quolt::setup {

class SetupConsole {
  public:
    virtual ~SetupConsole() = default;
    // One progress line, without its line end.
    virtual void info(std::string_view line) = 0;
    // A chunk of a remote command's standard output, as received (not aligned to lines).
    virtual void output(std::string_view chunk) = 0;
    // A chunk of a remote command's standard error, as received.
    virtual void error_output(std::string_view chunk) = 0;
    // A question that ends with a blank; returns one answer line without its line end.
    virtual std::string prompt(std::string_view question) = 0;
    // The question whether to trust a server's new host key: `host` is its known-hosts name and
    // `fingerprint` the key's OpenSSH rendering ("SHA256:..."), handed over with the question so
    // that a console never has to take them from earlier output, which the server can write too.
    // Returns the answer as `prompt` does.
    virtual std::string confirm_host_key(std::string_view host, std::string_view fingerprint,
                                         std::string_view question) = 0;
    // A password question; returns the secret typed.
    virtual std::string password(std::string_view question) = 0;
};

// The announcement of a new host key: "New SSH host: <host>; key <fingerprint>".
std::string host_key_line(std::string_view host, std::string_view fingerprint);

// The terminal binding: `info` and `output` share standard output, `error_output` has standard
// error; a host-key question is its announcement as an `info` line, then the question. At the end
// of input `prompt` and `password` throw OsError, so that the command line stops with status 1. The
// password is read without echo when the input is a terminal.
class TerminalConsole : public SetupConsole {
  public:
    TerminalConsole() : TerminalConsole(stdin, stdout, stderr) {}
    TerminalConsole(std::FILE* in, std::FILE* out, std::FILE* err)
        : in_(in), out_(out), err_(err) {}

    void info(std::string_view line) override;
    void output(std::string_view chunk) override;
    void error_output(std::string_view chunk) override;
    std::string prompt(std::string_view question) override;
    std::string confirm_host_key(std::string_view host, std::string_view fingerprint,
                                 std::string_view question) override;
    std::string password(std::string_view question) override;

  private:
    std::string read_line();

    std::FILE* in_;
    std::FILE* out_;
    std::FILE* err_;
};

}  // namespace quolt::setup
