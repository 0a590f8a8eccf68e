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
    // A password question; returns the secret typed.
    virtual std::string password(std::string_view question) = 0;
};

// The terminal binding: `info` and `output` share standard output, `error_output` has standard
// error. At the end of input `prompt` and `password` throw OsError, so that the command line
// stops with status 1. The password is read without echo when the input is a terminal.
class TerminalConsole : public SetupConsole {
  public:
    TerminalConsole() : TerminalConsole(stdin, stdout, stderr) {}
    TerminalConsole(std::FILE* in, std::FILE* out, std::FILE* err)
        : in_(in), out_(out), err_(err) {}

    void info(std::string_view line) override;
    void output(std::string_view chunk) override;
    void error_output(std::string_view chunk) override;
    std::string prompt(std::string_view question) override;
    std::string password(std::string_view question) override;

  private:
    std::string read_line();

    std::FILE* in_;
    std::FILE* out_;
    std::FILE* err_;
};

}  // namespace quolt::setup
