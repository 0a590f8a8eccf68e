#pragma once
// The IP-range list: a JSON array of objects whose "hostname" holds one public IPv4 network.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace quolt::setup {

inline constexpr std::size_t kMinNetworks = 100;
inline constexpr std::size_t kMaxNetworks = 200000;

// The number of distinct networks in the list's text; throws ValidationError with the detail.
std::size_t count_networks(std::string_view text);

// The same for a file; every failure is the Refusal "Invalid <path>: <detail>".
std::size_t cidrs(const std::filesystem::path& path);

}  // namespace quolt::setup
