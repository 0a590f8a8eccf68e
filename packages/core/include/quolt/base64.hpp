#pragma once
// Base64 of RFC 4648: the strict standard form for keys, and the URL-safe form without padding for
// tokens.
#include <string>
#include <string_view>

namespace quolt::base64 {

// Standard alphabet, padded with '=' to a multiple of four characters.
std::string encode(std::string_view bytes);

// Decodes the strict standard form: only alphabet characters, the length a multiple of four, at
// most two '=' and only at the end. Throws ValidationError with the decoder's own message.
std::string decode(std::string_view text);

// URL-safe alphabet ('-' and '_'), no padding.
std::string encode_url(std::string_view bytes);

}  // namespace quolt::base64
