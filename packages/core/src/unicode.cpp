/*
 * Classifies code points, reads digit values and lowercases text. ASCII is settled by plain
 * comparisons; other characters are looked up by binary search in the tables of
 * unicode_tables.inc, which must therefore be sorted by first code point. On UTF-8 text, trim()
 * takes an invalid byte for a character that is not space, while lower() lets the ValidationError
 * out.
 */
#include "quolt/unicode.hpp"

#include <algorithm>
#include <iterator>

#include "quolt/errors.hpp"
#include "quolt/utf8.hpp"

namespace quolt::unicode {

namespace {

struct Range {
    char32_t first, last;
};

// Digit values rise by one along a run: with first_value 0, the code point first + 7 has the value
// 7.
struct DecimalRun {
    char32_t first, last;
    int first_value;
};

// Only code points at a multiple of stride from first are changed, by adding delta.
struct LowerRun {
    char32_t first, last;
    int stride;  // 1 or 2: pairs of capital and small letters alternate in many blocks
    int delta;
};

struct LowerSpecial {
    char32_t from;
    char32_t to[3];  // unused places are zero
};

#include "unicode_tables.inc"

// The last entry whose first code point is <= c, or nullptr.
template <typename T, std::size_t N>
const T* last_starting_at_or_before(const T (&table)[N], char32_t c) {
    // upper_bound finds the first entry that starts after c, so the one before it is the only
    // candidate. That entry may still end before c, hence the check of last in the callers.
    auto it = std::upper_bound(std::begin(table), std::end(table), c,
                               [](char32_t value, const T& entry) { return value < entry.first; });
    return it == std::begin(table) ? nullptr : &*(it - 1);
}

template <std::size_t N>
bool in_ranges(const Range (&table)[N], char32_t c) {
    const Range* range = last_starting_at_or_before(table, c);
    return range != nullptr && c <= range->last;
}

}  // namespace

bool is_space(char32_t c) {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20);
    return in_ranges(space_ranges, c);
}

namespace {

bool is_ascii_space(unsigned char c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20);
}

// Whether the character that starts at text[pos] is white space; advances pos past it when it is.
bool space_at(std::string_view text, std::size_t& pos) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
        if (!is_ascii_space(b)) return false;
        ++pos;
        return true;
    }
    std::size_t next = pos;
    try {
        if (!is_space(utf8::next(text, next))) return false;
    } catch (const ValidationError&) {
        return false;
    }
    pos = next;
    return true;
}

}  // namespace

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size() && space_at(text, begin)) {
    }
    text.remove_prefix(begin);
    while (!text.empty()) {
        // The last character starts at most three continuation bytes before the end.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80)
            --start;
        std::size_t pos = start;
        // The character must also reach the end. In "a \x80" the walk back stops at the space, but
        // the stray byte behind it is left over, so nothing is cut.
        if (!space_at(text, pos) || pos != text.size()) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

bool is_digit(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return in_ranges(digit_ranges, c);
}

int decimal_value(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9' ? static_cast<int>(c - '0') : -1;
    const DecimalRun* run = last_starting_at_or_before(decimal_runs, c);
    if (run == nullptr || c > run->last) return -1;
    return run->first_value + static_cast<int>(c - run->first);
}

void append_lower(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return;
    }
    // Searched before the runs, so an entry here wins and can yield up to three code points.
    auto special = std::lower_bound(
        std::begin(lower_specials), std::end(lower_specials), c,
        [](const LowerSpecial& entry, char32_t value) { return entry.from < value; });
    if (special != std::end(lower_specials) && special->from == c) {
        for (char32_t part : special->to)
            if (part != 0) utf8::append(out, part);
        return;
    }
    const LowerRun* run = last_starting_at_or_before(lower_runs, c);
    // With stride 2 and delta 1, first + 2 becomes first + 3, while first + 3 is already small and
    // stays.
    if (run != nullptr && c <= run->last && (c - run->first) % run->stride == 0)
        c = static_cast<char32_t>(static_cast<int>(c) + run->delta);
    utf8::append(out, c);
}

std::string lower(std::string_view text) {
    std::string out;
    // Only a first guess, since a small letter can take more or fewer bytes than its capital.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
            ++pos;
        } else {
            append_lower(out, utf8::next(text, pos));
        }
    }
    return out;
}

}  // namespace quolt::unicode
