#include "quolt/setup/text.hpp"

#include "quolt/setup/last_characters.hpp"

namespace quolt::setup {

namespace {

bool plain_shell_character(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the sequence that a lead byte starts; 0 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The second byte carries the limits that keep out overlong forms, surrogates and code points
// above U+10FFFF.
bool continues(unsigned char lead, std::size_t index, unsigned char byte) {
    if (index == 1) {
        switch (lead) {
            case 0xE0:
                return byte >= 0xA0 && byte <= 0xBF;
            case 0xED:
                return byte >= 0x80 && byte <= 0x9F;
            case 0xF0:
                return byte >= 0x90 && byte <= 0xBF;
            case 0xF4:
                return byte >= 0x80 && byte <= 0x8F;
            default:
                break;
        }
    }
    return byte >= 0x80 && byte <= 0xBF;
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

std::string Utf8Decoder::feed(std::string_view bytes) {
    std::string joined;
    if (!held_.empty()) {
        joined = std::move(held_) + std::string(bytes);
        held_.clear();
        bytes = joined;
    }
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = sequence_length(lead);
        if (length == 1) {
            text += static_cast<char>(lead);
            ++i;
            continue;
        }
        if (length == 0) {
            text += kReplacement;
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < bytes.size() && end - i < length &&
               continues(lead, end - i, static_cast<unsigned char>(bytes[end]))) {
            ++end;
        }
        if (end - i == length) {
            text.append(bytes.substr(i, length));
        } else if (end == bytes.size()) {
            held_ = std::string(bytes.substr(i));  // the rest comes with the next read
        } else {
            text += kReplacement;  // one replacement for the whole invalid part
        }
        i = end;
    }
    return text;
}

std::string Utf8Decoder::finish() {
    std::string text = held_.empty() ? std::string() : std::string(kReplacement);
    held_.clear();
    return text;
}

}  // namespace quolt::setup
