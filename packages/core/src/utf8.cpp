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

// Decodes one multi-byte sequence whose lead byte is at text[pos] (>= 0x80). The ranges of the
// second byte exclude overlong forms, surrogates and code points above U+10FFFF.
char32_t decode_multibyte(std::string_view text, std::size_t& pos) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t size = text.size();
    unsigned char b0 = s[pos];
    int extra = 0;
    unsigned char low = 0x80, high = 0xbf;
    char32_t cp = 0;
    if (b0 < 0xc2) {
        fail_at(pos);  // a stray continuation byte, or an overlong two-byte form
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
        fail_at(pos);
    }
    if (size - pos <= static_cast<std::size_t>(extra)) fail_at(pos);
    unsigned char b1 = s[pos + 1];
    if (b1 < low || b1 > high) fail_at(pos);
    cp = (cp << 6) | (b1 & 0x3f);
    for (int i = 2; i <= extra; ++i) {
        unsigned char b = s[pos + i];
        if (!is_continuation(b)) fail_at(pos);
        cp = (cp << 6) | (b & 0x3f);
    }
    pos += 1 + extra;
    return cp;
}

}  // namespace

char32_t next(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) throw std::out_of_range("utf8::next past the end of the text");
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
        ++pos;
        return b;
    }
    return decode_multibyte(text, pos);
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
            decode_multibyte(text, pos);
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

}  // namespace quolt::utf8
