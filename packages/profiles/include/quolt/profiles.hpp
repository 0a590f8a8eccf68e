#pragma once
// The tunnel profile validator shared by QuoltVPN and QuoltVPN-helper: the single gate for every
// WireGuard and AmneziaWG profile that is stored, shown or handed to a tunnel engine.
#include <string>
#include <string_view>
#include <tuple>

namespace quolt::profiles {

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
