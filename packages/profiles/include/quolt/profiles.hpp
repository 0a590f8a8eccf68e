#pragma once
// The tunnel profile validator shared by QuoltVPN and QuoltVPN-helper: the single gate for every
// WireGuard and AmneziaWG profile that is stored, shown or handed to a tunnel engine.
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

namespace quolt::profiles {

// The largest profile text that validate takes, in bytes: a reader of a profile file needs no more
// than this and one byte to see that a file is too large.
inline constexpr std::size_t max_profile_bytes = 32768;

struct TunnelProfile {
    std::string canonical_text;  // the only form ever stored or handed on
    std::string protocol;        // "awg" or "wg"
    std::string profile_id;      // "quolt" + 8 hex digits of the canonical text's SHA-256
};

// Returns the profile of a valid text, or throws quolt::ValidationError with one message.
TunnelProfile validate(std::string_view text);

// validate in the shape the configuration bundle validators take as their profile validator:
// canonical text, protocol and profile id, in this order.
std::tuple<std::string, std::string, std::string> validate_fields(std::string_view text);

}  // namespace quolt::profiles
