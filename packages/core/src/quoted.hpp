#pragma once
// Quoting of offending input inside parser messages: people read these messages, so the quoted
// text is kept short and printable whatever the input held.
#include <cstddef>
#include <string>
#include <string_view>

#include "quolt/errors.hpp"
#include "quolt/utf8.hpp"

namespace quolt::detail {

// The text with control characters and bytes that are not UTF-8 shown as '?', cut after
// `max_characters` characters with "..." behind.
inline std::string printable(std::string_view text, std::size_t max_characters) {
    std::string out;
    std::size_t pos = 0;
    std::size_t characters = 0;
    while (pos < text.size()) {
        if (characters == max_characters) {
            out += "...";
            break;
        }
        auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
            ++pos;
        } else {
            std::size_t start = pos;
            try {
                char32_t cp = utf8::next(text, pos);
                if (cp < 0xa0)
                    out += '?';
                else
                    out.append(text.substr(start, pos - start));
            } catch (const ValidationError&) {
                out += '?';
                pos = start + 1;
            }
        }
        ++characters;
    }
    return out;
}

inline std::string quoted(std::string_view text, std::size_t max_characters = 64) {
    return '"' + printable(text, max_characters) + '"';
}

}  // namespace quolt::detail
