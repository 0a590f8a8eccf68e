#pragma once
// Validators of the configuration bundle: the one JSON document that carries a user's tunnel
// profiles, Happ URIs and server pairs. Each returns the canonical value or throws
// quolt::ValidationError (or quolt::MissingField) with one message; none has side effects.
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include <quolt/json.hpp>

namespace quolt::configuration {

using Json = nlohmann::ordered_json;

// Takes a profile text; returns canonical text, protocol and profile id, in this order.
using ProfileValidator =
    std::function<std::tuple<std::string, std::string, std::string>(std::string_view)>;

// Camouflage site of the Happ ingress when a deployment names none.
inline constexpr std::string_view default_happ_sni = "www.microsoft.com";

inline constexpr std::size_t max_bundle_bytes = 4194304;

Json identifier(const Json& value);
// A device's name on the entry server: a letter, then up to 31 letters, digits, '_' or '-'.
bool is_device_name(std::string_view name);
Json deployment(const Json& value);
Json happ_uri(const Json& value);
Json bundle(const Json& value, const ProfileValidator& validate_profile);
// A byte-order mark is refused unless the caller's file allows one (an imported bundle file).
Json loads(std::string_view text, const ProfileValidator& validate_profile,
           json::Bom bom = json::Bom::refuse);

}  // namespace quolt::configuration
