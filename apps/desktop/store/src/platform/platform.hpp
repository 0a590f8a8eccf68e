#pragma once
// What the store does differently on Windows and elsewhere; one file per system.
#include <filesystem>
#include <string_view>

namespace quolt::store::platform {

#ifdef _WIN32
inline constexpr bool names_ignore_case = true;
#else
inline constexpr bool names_ignore_case = false;
#endif

// Sets the data folder's mode to 0700; Windows keeps the rights it inherited.
void restrict_folder(const std::filesystem::path& folder);

// Creates the file with `mode` (less the umask) or truncates it, keeping its mode, and writes
// `data`; the file is closed but not forced to stable storage.
void write_file(const std::filesystem::path& path, std::string_view data, unsigned mode);

// Renames `from` over `to`, replacing it in one step.
void replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quolt::store::platform
