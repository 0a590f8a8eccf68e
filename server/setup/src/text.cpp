/*
 * Turns values into pieces of a command line: a word that a POSIX shell reads back unchanged, and
 * the target of an ssh command.
 */
#include "quolt/setup/text.hpp"

#include "quolt/ascii.hpp"

namespace quolt::setup {

namespace {

bool plain_shell_character(char c) {
    return ascii::is_alnum(c) || std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_quote(std::string_view value) {
    // Left bare, an empty value would vanish and shift the arguments after it.
    if (value.empty()) return "''";
    bool plain = true;
    for (char c : value) plain = plain && plain_shell_character(c);
    if (plain) return std::string(value);
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'') {
            // Single quotes allow no escape, so they close, a double-quoted ' follows, and they
            // reopen.
            quoted += "'\"'\"'";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string ssh_destination(const Server& server, std::string_view user) {
    const std::string destination = std::string(user) + "@" + server.host();
    if (server.port() == 22) return destination;
    return "-p " + std::to_string(server.port()) + " " + destination;
}

}  // namespace quolt::setup
