#pragma once
// Offending input shown inside messages. People read these messages, so whatever the input held,
// the text shown is short and printable: no control characters, no characters that reorder or
// break the line it stands in, no bytes that are not UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace quolt {

// The text with control characters (C0, DEL, C1), bidirectional controls, line and paragraph
// separators and bytes that are not UTF-8 shown as '?', cut after `max_characters` characters
// with "..." behind.
std::string printable(std::string_view text, std::size_t max_characters);

// printable() in double quotes.
std::string quoted(std::string_view text, std::size_t max_characters = 64);

}  // namespace quolt
