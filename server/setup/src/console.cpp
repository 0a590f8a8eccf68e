#include "quolt/setup/console.hpp"
#include "platform.hpp"
#include "quolt/errors.hpp"
#include "quolt/ssh.hpp"

namespace quolt::setup {

namespace {

void write_all(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

std::string host_key_line(std::string_view host, std::string_view fingerprint) {
    return "New SSH host: " + std::string(host) + "; key " + std::string(fingerprint);
}

void TerminalConsole::info(std::string_view line) {
    std::string text(line);
    text += '\n';
    write_all(out_, text);
}

void TerminalConsole::output(std::string_view chunk) {
    write_all(out_, chunk);
}

void TerminalConsole::error_output(std::string_view chunk) {
    write_all(err_, chunk);
}

std::string TerminalConsole::prompt(std::string_view question) {
    write_all(out_, question);
    return read_line();
}

std::string TerminalConsole::confirm_host_key(std::string_view host, std::string_view fingerprint,
                                              std::string_view question) {
    info(host_key_line(host, fingerprint));
    return prompt(question);
}

std::string TerminalConsole::password(std::string_view question) {
    write_all(out_, question);
    std::string secret;
    bool hidden = platform::without_echo(in_, [&] { secret = read_line(); });
    // The line end typed by the operator was not echoed.
    if (hidden) write_all(out_, "\n");
    return secret;
}

std::string TerminalConsole::read_line() {
    std::string line;
    // Room up front: a growing buffer would leave copies of a password behind.
    line.reserve(256);
    int c = 0;
    while ((c = std::fgetc(in_)) != EOF && c != '\n') line += static_cast<char>(c);
    // An interrupted read is no answer, not even the part typed so far.
    if (c == EOF && std::ferror(in_)) {
        std::clearerr(in_);
        ssh::secure_zero(line);
        throw OsError("the answer could not be read");
    }
    if (c == EOF && line.empty()) throw OsError("end of input");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace quolt::setup
