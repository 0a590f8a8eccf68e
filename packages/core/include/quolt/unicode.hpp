#pragma once
// The Unicode properties that our formats depend on, from tables generated from the Unicode data
// (tools/unicode_tables.py), never from the locale.
#include <string>
#include <string_view>

namespace quolt::unicode {

// White space: U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_space(char32_t c);

// The text without white space (is_space) at either end. Bytes that are not UTF-8 count as text,
// not as white space, so a malformed text is trimmed up to its first and last malformed byte.
std::string_view trim(std::string_view text);

// A character whose numeric type is decimal or digit (other scripts' digits, superscripts).
bool is_digit(char32_t c);

// The decimal value (0..9) of a character of numeric type decimal, or -1 for any other character.
int decimal_value(char32_t c);

// Appends the full lower-case mapping of one code point, as UTF-8.
void append_lower(std::string& out, char32_t c);

// The full lower-case mapping of a well-formed UTF-8 text.
std::string lower(std::string_view text);

}  // namespace quolt::unicode
