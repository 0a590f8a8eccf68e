// The parts of the child-process facility that are the same on every system.
#include <quolt/errors.hpp>
#include <quolt/process.hpp>

#include <utility>

#include "process_impl.hpp"

namespace quolt::process {

// With `keep` 4, "abc" followed by "de" grows to "abcde" and loses its first byte, leaving "bcde".
void keep_tail(std::string& kept, std::string_view data, std::size_t keep) {
    // A piece that fills the limit by itself replaces everything kept before. This also covers
    // `keep` 0, which always leaves `kept` empty.
    if (data.size() >= keep) {
        kept.assign(data.substr(data.size() - keep));
        return;
    }
    kept.append(data);
    if (kept.size() > keep) kept.erase(0, kept.size() - keep);
}

Child::Child(const Command& command) : impl_(start(command)) {}
Child::~Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

void Child::write(std::string_view data, Deadline deadline) {
    impl_->write(data, deadline);
}

void Child::close_input() {
    impl_->close_input();
}

std::string Child::read(Deadline deadline) {
    // Bytes that read_line() took from the pipe but did not return come first, so mixing the two
    // calls loses nothing and keeps the order.
    if (!lines_.empty()) return std::exchange(lines_, {});
    return impl_->read(deadline);
}

// Returns a line without its '\n'. If the read throws at the deadline, the partial line stays in
// `lines_` and a later call continues it.
std::optional<std::string> Child::read_line(Deadline deadline, std::size_t max_length) {
    for (;;) {
        const std::size_t end = lines_.find('\n');
        if (end != std::string::npos) {
            if (end > max_length) break;
            std::string line = lines_.substr(0, end);
            lines_.erase(0, end + 1);
            return line;
        }
        // Exactly `max_length` bytes without a newline are still allowed, since the newline may
        // come next: with a limit of 4, "abcd" reads on and "abcde" fails.
        if (lines_.size() > max_length) break;
        std::string piece = impl_->read(deadline);
        // An empty piece means the output has ended. An unterminated last line is returned once,
        // and the next call gives nullopt.
        if (piece.empty()) {
            if (lines_.empty()) return std::nullopt;
            return std::exchange(lines_, {});
        }
        lines_ += piece;
    }
    throw ValidationError("The program wrote a line longer than " + std::to_string(max_length) +
                          " bytes");
}

int Child::wait(Deadline deadline) {
    return impl_->wait(deadline);
}

std::optional<int> Child::status() {
    return impl_->status();
}

void Child::kill() {
    impl_->kill();
}

void Child::signal(Signal which) {
    impl_->signal(which);
}

void Child::detach() {
    impl_->detach();
}

const std::string& Child::output() const {
    return impl_->output();
}

const std::string& Child::error_output() const {
    return impl_->error_output();
}

Result run(const Command& command, Deadline deadline) {
    Child child(command);
    // A program that reads its input until the end would otherwise wait until the deadline.
    child.close_input();
    try {
        const int status = child.wait(deadline);
        return {status, child.output(), child.error_output()};
    } catch (const TimeoutError&) {
        child.kill();
        throw;
    }
}

namespace {

// One argument as the Microsoft C runtime reads it back.
void append_quoted(std::string& line, std::string_view argument) {
    const bool enclose = argument.empty() || argument.find_first_of(" \t") != std::string::npos;
    if (enclose) line += '"';
    // Counts the backslashes not yet written, because their number depends on what follows: one
    // before a quote becomes three (2 * 1 + 1).
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a double quote follows: then each one is doubled, and
        // one more escapes the quote.
        line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    // Trailing backslashes are doubled only before a closing quote, which they would otherwise
    // escape.
    line.append(enclose ? 2 * backslashes : backslashes, '\\');
    if (enclose) line += '"';
}

}  // namespace

std::string windows_arguments(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& argument : arguments) {
        // Even an empty argument adds "", so an empty `line` means that no argument has been
        // written yet.
        if (!line.empty()) line += ' ';
        append_quoted(line, argument);
    }
    return line;
}

std::string windows_command_line(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return {};
    // The runtime reads the program name by simpler rules, with backslashes always literal, so it
    // is not passed through append_quoted().
    std::string line = '"' + arguments.front() + '"';
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        line += ' ';
        append_quoted(line, arguments[i]);
    }
    return line;
}

}  // namespace quolt::process
