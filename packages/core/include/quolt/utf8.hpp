#pragma once
// UTF-8 decoding and code-point iteration. "Characters" in our formats are code points: every cut
// and length limit counts them, and never splits a sequence.
#include <cstddef>
#include <string>
#include <string_view>

namespace quolt::utf8 {

// U+FEFF as UTF-8: some editors put it in front of a text file.
inline constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Decodes the code point that starts at text[pos] and advances pos past it. Throws
// ValidationError for a malformed, overlong, surrogate or out-of-range sequence.
char32_t next(std::string_view text, std::size_t& pos);

// Throws ValidationError unless the whole text is well-formed UTF-8.
void check(std::string_view text);

// Appends the UTF-8 encoding of one code point (must not be a surrogate, at most U+10FFFF).
void append(std::string& out, char32_t code_point);

// The number of code points of a well-formed text.
std::size_t length(std::string_view text);

// The first `count` code points of a well-formed text (all of it when shorter).
std::string_view prefix(std::string_view text, std::size_t count);

// The last `count` code points of a well-formed text (all of it when shorter).
std::string_view suffix(std::string_view text, std::size_t count);

// Decodes a byte stream that arrives piece by piece (a remote command's output, read by read)
// into well-formed UTF-8. A sequence cut at the end of a piece is held back and completed by the
// next one, so a character split between two reads survives; each maximal invalid part (a
// malformed, overlong, surrogate or out-of-range sequence, or a stray byte) becomes U+FFFD.
class StreamDecoder {
  public:
    std::string feed(std::string_view bytes);
    // The end of the stream: a sequence still held back is incomplete and becomes U+FFFD.
    std::string finish();

  private:
    std::string held_;
};

}  // namespace quolt::utf8
