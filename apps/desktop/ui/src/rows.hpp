#pragma once
// The plain text work behind the window's rows and imports: no widgets here.
#include <filesystem>
#include <string>
#include <string_view>

namespace quolt::ui {

// The value of the first `Address` line of a canonical profile text, trimmed; empty without one.
std::string profile_address(std::string_view canonical_text);

// The host of a URI's authority, in lower case, IPv6 brackets removed; empty when it has none.
std::string uri_host(std::string_view uri);

// Whether an (already trimmed) text begins like one of the Happ client's proxy URIs.
bool looks_like_happ_uri(std::string_view text);

// "happ" and the first 12 hex digits of the URI's SHA-256.
std::string happ_id(std::string_view uri);

// The file's name without its last extension, as UTF-8.
std::string file_label(const std::filesystem::path& file);

}  // namespace quolt::ui
