#pragma once
// JSON reading, and the two layouts our files and replies use:
//   compact:  {"a": 1, "b": [1, 2]}     (", " between members, ": " after keys, one line)
//   indented: two spaces per level, ": " after keys, no line end after the last line
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quolt::json {

using Json = nlohmann::ordered_json;

enum class NonAscii { keep, escape };  // escape: \uXXXX, surrogate pairs above U+FFFF

// Arrays and objects nest at most this deep in any document we read.
inline constexpr std::size_t max_depth = 64;

// Whether a leading UTF-8 byte-order mark is taken (and dropped) or refused: each format says.
enum class Bom { refuse, allow };

// Parses one JSON value (the last of duplicate keys wins). Malformed JSON, invalid UTF-8, lone
// surrogate escapes, nesting deeper than max_depth and a byte-order mark that the format does not
// allow throw ValidationError with the parser's own message.
Json parse(std::string_view text, Bom bom = Bom::refuse);

std::string compact(const Json& value, NonAscii non_ascii = NonAscii::keep);
std::string indented(const Json& value, NonAscii non_ascii = NonAscii::keep,
                     std::string_view line_end = "\n");

}  // namespace quolt::json
