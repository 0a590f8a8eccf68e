#include "quolt/setup/text.hpp"

#include "quolt/setup/last_characters.hpp"

namespace quolt::setup {

namespace {

bool plain_shell_character(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

}  // namespace

std::string_view last_characters(std::string_view text, std::size_t count) {
    std::size_t start = text.size();
    for (std::size_t seen = 0; start > 0 && seen < count; ++seen) {
        --start;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    }
    return text.substr(start);
}

std::string shell_quote(std::string_view value) {
    if (value.empty()) return "''";
    bool plain = true;
    for (char c : value) plain = plain && plain_shell_character(c);
    if (plain) return std::string(value);
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'') {
            quoted += "'\"'\"'";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

}  // namespace quolt::setup
