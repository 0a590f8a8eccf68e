/*
 * Pins down the character rules for white space, digits and lower case, and the string functions
 * built on them. White space is compared over the whole code point range, the rest through chosen
 * examples. Malformed UTF-8 is treated differently by the two string functions: trim keeps the
 * bytes as text, while lower throws.
 */
#include "quolt/unicode.hpp"

#include <gtest/gtest.h>

#include <set>

#include "quolt/errors.hpp"
#include "quolt/utf8.hpp"

namespace quolt::unicode {
namespace {

TEST(Unicode, SpaceIsExactlyTheDocumentedSet) {
    std::set<char32_t> documented = {0x85, 0xa0, 0x1680, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
    for (char32_t c = 0x09; c <= 0x0d; ++c) documented.insert(c);
    // The four separators U+001C to U+001F, and the blank.
    for (char32_t c = 0x1c; c <= 0x20; ++c) documented.insert(c);
    // Stops before U+200B, the zero-width space, which trim must keep as well.
    for (char32_t c = 0x2000; c <= 0x200a; ++c) documented.insert(c);
    // Covers all 0x110000 values, surrogates included, so a character wrongly added is found as
    // surely as a missing one. ASSERT stops at the first mismatch instead of reporting a flood.
    for (char32_t c = 0; c <= 0x10ffff; ++c)
        ASSERT_EQ(is_space(c), documented.count(c) == 1) << std::hex << static_cast<unsigned>(c);
}

// Bytes count as white space only as part of a whole character: C2 A0 is removed as U+00A0, but a
// lone A0 stays. In the last case four continuation bytes have no lead byte, so just the blank
// after them goes.
TEST(Unicode, TrimRemovesWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string text;
        std::string trimmed;
    } cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"\xC2\xA0\xE3\x80\x80"
         "a b\xE2\x80\xA9\x1F",
         "a b"},  // NBSP, ideographic space, PS
        {"a\xC2\xA0", "a"},
        {"\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a"},  // a zero-width space is not white space
        {"\xC3\xA9", "\xC3\xA9"},
        // Malformed bytes are text: trimming stops at them, never cuts inside them.
        {" \xFF ", "\xFF"},
        {" \xA0", "\xA0"},
        {"a\xE3\x80", "a\xE3\x80"},
        {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trim(c.text), c.trimmed);
    }
}

TEST(Unicode, DigitsAndDecimalValues) {
    struct Case {
        char32_t c;
        bool digit;
        // -1 means no decimal value. That is not the same as being no digit: superscript two is a
        // digit with -1, while a fraction or Roman numeral is not a digit at all.
        int decimal;
    } cases[] = {
        {U'0', true, 0},     {U'9', true, 9},       {U'/', false, -1},   {U':', false, -1},
        {U'a', false, -1},   {0x0660, true, 0},     {0x0669, true, 9},    // Arabic-Indic
        {0x0be6, true, 0},   {0x0bef, true, 9},     {0xff15, true, 5},    // Tamil, full width
        {0x1d7ce, true, 0},  {0x1d7ff, true, 9},    {0x1e950, true, 0},   // maths, Adlam
        {0x00b2, true, -1},  {0x00b9, true, -1},    {0x2070, true, -1},   // superscripts
        {0x2081, true, -1},  {0x2460, true, -1},    {0x1369, true, -1},   // subscript, circled,
                                                                          // Ethiopic
        {0x00bd, false, -1}, {0x2155, false, -1},   {0x2160, false, -1},  // fractions, Roman
                                                                          // numeral
        {0x3007, false, -1}, {0x4e00, false, -1},   {0x0bf0, false, -1},  // numeric but no digit
        {0x0085, false, -1}, {0x10ffff, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<unsigned>(c.c)));
        EXPECT_EQ(is_digit(c.c), c.digit);
        EXPECT_EQ(decimal_value(c.c), c.decimal);
    }
}

// Encodes code points as UTF-8, so that the table can name characters by number while lower gets
// the bytes it works on.
std::string u8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) utf8::append(out, c);
    return out;
}

// Mapping can change the number of characters, as U+0130 becomes "i" and U+0307, and of bytes: the
// three of U+212A become a single "k". Results therefore cannot be written over the input in
// place.
TEST(Unicode, FullLowerCaseMapping) {
    struct Case {
        std::u32string in;
        std::u32string out;
    } cases[] = {
        {U"PrivateKey", U"privatekey"},
        {U"\u212a", U"k"},                   // KELVIN SIGN
        {U"\u212b", U"\u00e5"},              // ANGSTROM SIGN
        {U"\u0130", U"i\u0307"},             // I WITH DOT ABOVE: two characters
        {U"\u2126", U"\u03c9"},              // OHM SIGN
        {U"\u03a3\u03a3", U"\u03c3\u03c3"},  // no final-sigma rule
        {U"\u041f\u0410\u0420\u041e\u041b\u042c", U"\u043f\u0430\u0440\u043e\u043b\u044c"},
        {U"\u1e9e\u00df", U"\u00df\u00df"},  // capital sharp s; small sharp s stays
        {U"\u01c4\u01c5\u01c6", U"\u01c6\u01c6\u01c6"},
        {U"\u0100\u0101\u0102", U"\u0101\u0101\u0103"},  // alternating pairs
        {U"\u0178", U"\u00ff"},
        {U"\u1f88", U"\u1f80"},
        {U"\U00010400", U"\U00010428"},  // Deseret
        {U"\U0001e900", U"\U0001e922"},  // Adlam
        {U"\u00e9 1\u00b2#=", U"\u00e9 1\u00b2#="},
        {U"", U""},
    };
    for (const auto& c : cases) {
        std::string in = u8(c.in);
        SCOPED_TRACE(in);
        EXPECT_EQ(lower(in), u8(c.out));
        // Mapping character by character must give the same text as lower does on the whole
        // string.
        std::string appended;
        for (char32_t ch : c.in) append_lower(appended, ch);
        EXPECT_EQ(appended, u8(c.out));
    }
    // The valid letters before the bad byte do not help: no partly lowered text is returned.
    EXPECT_THROW(lower("ABC\xff"), ValidationError);
}

}  // namespace
}  // namespace quolt::unicode
