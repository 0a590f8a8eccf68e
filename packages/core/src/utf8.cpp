#include "quolt/utf8.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "quolt/errors.hpp"

namespace quolt::utf8 {

namespace {

constexpr std::uint64_t high_bits = 0x8080808080808080ull;

std::uint64_t load8(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

[[noreturn]] void fail_at(std::size_t pos) {
    throw ValidationError("Invalid UTF-8 at byte " + std::to_string(pos));
}

bool is_continuation(unsigned char b) {
    return (b & 0xc0) == 0x80;
}

// What the bytes at text[pos] hold: a well-formed sequence of `length` bytes, or an invalid part
// of `length` bytes, the longest that could still begin a sequence (at least one byte). The ranges
// of the second byte exclude overlong forms, surrogates and code points above U+10FFFF. An
// invalid part that runs to the end of the text is `cut`: more bytes might have completed it.
struct Sequence {
    std::size_t length = 1;
    bool valid = false;
    bool cut = false;
    char32_t code_point = 0;
};

Sequence scan(std::string_view text, std::size_t pos) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char b0 = s[pos];
    if (b0 < 0x80) return {1, true, false, b0};
    std::size_t extra = 0;
    unsigned char low = 0x80, high = 0xbf;
    char32_t cp = 0;
    if (b0 < 0xc2) {
        return {};  // a stray continuation byte, or an overlong two-byte form
    } else if (b0 < 0xe0) {
        extra = 1;
        cp = b0 & 0x1f;
    } else if (b0 < 0xf0) {
        extra = 2;
        cp = b0 & 0x0f;
        if (b0 == 0xe0) low = 0xa0;
        if (b0 == 0xed) high = 0x9f;
    } else if (b0 < 0xf5) {
        extra = 3;
        cp = b0 & 0x07;
        if (b0 == 0xf0) low = 0x90;
        if (b0 == 0xf4) high = 0x8f;
    } else {
        return {};
    }
    for (std::size_t n = 1; n <= extra; ++n) {
        if (pos + n >= text.size()) return {n, false, true, 0};
        const unsigned char b = s[pos + n];
        const bool fits = n == 1 ? b >= low && b <= high : is_continuation(b);
        if (!fits) return {n, false, false, 0};
        cp = (cp << 6) | (b & 0x3f);
    }
    return {1 + extra, true, false, cp};
}

// Decodes the sequence at text[pos] and advances pos past it; throws for an invalid one.
char32_t decode_at(std::string_view text, std::size_t& pos) {
    Sequence sequence = scan(text, pos);
    if (!sequence.valid) fail_at(pos);
    pos += sequence.length;
    return sequence.code_point;
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

char32_t next(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) throw std::out_of_range("utf8::next past the end of the text");
    return decode_at(text, pos);
}

void check(std::string_view text) {
    const char* data = text.data();
    std::size_t size = text.size();
    std::size_t pos = 0;
    while (pos < size) {
        // Profiles and bundles are mostly ASCII: skip it sixteen bytes at a time.
        while (pos + 16 <= size && ((load8(data + pos) | load8(data + pos + 8)) & high_bits) == 0)
            pos += 16;
        if (pos >= size) break;
        if (static_cast<unsigned char>(data[pos]) < 0x80) {
            ++pos;
        } else {
            decode_at(text, pos);
        }
    }
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        if (cp >= 0xd800 && cp <= 0xdfff) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(cp));
            throw ValidationError(std::string("Cannot encode the surrogate U+") + hex +
                                  " as UTF-8");
        }
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp <= 0x10ffff) {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        throw ValidationError("Cannot encode a code point above U+10FFFF as UTF-8");
    }
}

std::size_t length(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) count += !is_continuation(static_cast<unsigned char>(c));
    return count;
}

std::string_view prefix(std::string_view text, std::size_t count) {
    const char* data = text.data();
    std::size_t size = text.size();
    std::size_t pos = 0;
    while (count > 0 && pos < size) {
        if (count >= 8 && pos + 8 <= size && (load8(data + pos) & high_bits) == 0) {
            pos += 8;
            count -= 8;
            continue;
        }
        ++pos;
        while (pos < size && is_continuation(static_cast<unsigned char>(data[pos]))) ++pos;
        --count;
    }
    return text.substr(0, pos);
}

std::string_view suffix(std::string_view text, std::size_t count) {
    std::size_t start = text.size();
    for (std::size_t seen = 0; start > 0 && seen < count; ++seen) {
        --start;
        while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    }
    return text.substr(start);
}

std::string StreamDecoder::feed(std::string_view bytes) {
    std::string joined;
    if (!held_.empty()) {
        joined = std::move(held_) + std::string(bytes);
        held_.clear();
        bytes = joined;
    }
    std::string text;
    text.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        Sequence sequence = scan(bytes, pos);
        if (sequence.valid) {
            text.append(bytes.substr(pos, sequence.length));
        } else if (sequence.cut) {
            held_ = std::string(bytes.substr(pos));  // the rest comes with the next piece
        } else {
            text += replacement;  // one replacement for the whole invalid part
        }
        pos += sequence.length;
    }
    return text;
}

std::string StreamDecoder::finish() {
    std::string text = held_.empty() ? std::string() : std::string(replacement);
    held_.clear();
    return text;
}

}  // namespace quolt::utf8
