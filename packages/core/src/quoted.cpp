/*
 * Makes text fit to show inside a message. printable() decodes it character by character and
 * replaces what would disturb the layout, and quoted() puts double quotes around that result.
 */
#include "quolt/quoted.hpp"

#include "quolt/errors.hpp"
#include "quolt/utf8.hpp"

namespace quolt {

namespace {

// Characters that change how the rest of a message is laid out or read.
bool is_unprintable(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x061c || c == 0x200e || c == 0x200f ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string printable(std::string_view text, std::size_t max_characters) {
    std::string out;
    std::size_t pos = 0;
    std::size_t characters = 0;
    while (pos < text.size()) {
        // Tested before decoding, so text of exactly max_characters characters gets no dots.
        if (characters == max_characters) {
            out += "...";
            break;
        }
        const std::size_t start = pos;
        try {
            if (is_unprintable(utf8::next(text, pos)))
                out += '?';
            else
                out.append(text.substr(start, pos - start));
        } catch (const ValidationError&) {
            out += '?';
            pos = start + 1;
        }
        ++characters;
    }
    return out;
}

std::string quoted(std::string_view text, std::size_t max_characters) {
    return '"' + printable(text, max_characters) + '"';
}

}  // namespace quolt
