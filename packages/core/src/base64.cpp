/*
 * Turns bytes into Base64 text and back. Both encoders share one routine and differ only in
 * alphabet and padding; decoding looks characters up in a table built from the standard alphabet.
 * The whole text is checked before the first byte is produced, so the decoding loop itself needs
 * no error path.
 */
#include "quolt/base64.hpp"

#include <array>
#include <cstdint>

#include "quolt/errors.hpp"

namespace quolt::base64 {

namespace {

constexpr char standard_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Both markers are negative, so they cannot collide with the digit values 0..63.
constexpr signed char padding = -2;
constexpr signed char invalid = -1;

constexpr std::array<signed char, 256> make_decode_table() {
    std::array<signed char, 256> table{};
    for (auto& entry : table) entry = invalid;
    // Stopping at 64 leaves out the literal's terminating NUL, so a zero byte stays invalid.
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(standard_alphabet[i])] = static_cast<signed char>(i);
    table['='] = padding;
    return table;
}

constexpr auto decode_table = make_decode_table();

std::string encode_with(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    // Exact with padding (4 bytes give 8 characters), an upper bound without.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t at) {
        // Without the step through unsigned char, a byte from 0x80 up could sign-extend and
        // overwrite its neighbours' bits.
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One byte is filled up with zero bits to two digits: 0x41 gives 16 and 16, "QQ==".
    if (rest == 1) {
        std::uint32_t v = byte(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

}  // namespace

std::string encode(std::string_view bytes) {
    return encode_with(bytes, standard_alphabet, true);
}

std::string encode_url(std::string_view bytes) {
    return encode_with(bytes, url_alphabet, false);
}

std::string decode(std::string_view text) {
    std::size_t pads = 0;
    for (char c : text) {
        signed char v = decode_table[static_cast<unsigned char>(c)];
        if (v == invalid) throw ValidationError("Invalid Base64: character outside the alphabet");
        if (v == padding) ++pads;
    }
    if (text.size() % 4 != 0)
        throw ValidationError("Invalid Base64: length is not a multiple of four");
    // Padding: at most two '=' and all of them at the very end.
    if (pads > 2 || text.find('=') < text.size() - pads)
        throw ValidationError("Invalid Base64: misplaced padding");

    std::string out;
    out.reserve(text.size() / 4 * 3);
    // Past the checks, everything before this index is a digit, so each lookup below gives 0..63.
    std::size_t data = text.size() - pads;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data; ++i) {
        buffer = (buffer << 6) |
                 static_cast<std::uint32_t>(decode_table[static_cast<unsigned char>(text[i])]);
        bits += 6;
        // Over four digits the bits left waiting are 6, 4, 2 and 0, so one digit completes at most
        // one byte.
        if (bits >= 8) {
            bits -= 8;
            // Bits already written stay in the buffer above the new byte; the mask removes them.
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    // Leftover low bits of the last data character are dropped whatever their value.
    return out;
}

}  // namespace quolt::base64
