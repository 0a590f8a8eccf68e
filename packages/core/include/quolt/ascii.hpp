#pragma once
// ASCII character classes. Our formats define their identifiers, host names, ports and Base64 over
// ASCII only: these never consult the locale and never match a character beyond U+007F.
namespace quolt::ascii {

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

constexpr bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

constexpr bool is_alnum(char c) {
    return is_digit(c) || is_letter(c);
}

constexpr bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A character of the standard Base64 alphabet, or its padding '='.
constexpr bool is_base64(char c) {
    return is_alnum(c) || c == '+' || c == '/' || c == '=';
}

// The value of a hexadecimal digit, or -1.
constexpr int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace quolt::ascii
