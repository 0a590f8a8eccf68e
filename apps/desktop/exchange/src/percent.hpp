#pragma once
#include <string>
#include <string_view>

namespace quolt::exchange {

// Every byte but ASCII letters, digits and `_.-~` as %XX: the result stays one path segment (a
// '/' or a blank in a device name included) and is safe inside an HTML attribute or a script's
// string.
inline std::string percent_encoded(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || c == '_' || c == '.' ||
                                c == '-' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace quolt::exchange
