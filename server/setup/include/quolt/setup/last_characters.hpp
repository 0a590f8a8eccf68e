#pragma once
// Failure reports quote the tails of command output.
#include <cstddef>
#include <string_view>

namespace quolt::setup {

// The last `count` code points of a well-formed text (all of it when shorter).
std::string_view last_characters(std::string_view text, std::size_t count);

}  // namespace quolt::setup
