#pragma once
// The entry server's link profile, made from the client profile that the exit server issued.
#include <string>
#include <string_view>

namespace quolt::setup {

// Drops DNS, sets "Table = off" and points the Endpoint at the exit server's address, keeping
// its port. Throws Refusal for a profile without both sections or a usable host:port Endpoint,
// ValidationError for bytes that are not UTF-8.
std::string make_link_config(std::string_view raw, std::string_view exit_ip);

}  // namespace quolt::setup
