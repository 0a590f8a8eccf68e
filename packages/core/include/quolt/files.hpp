#pragma once
// File reading and atomic replacement. Failures are OsErrors that carry the system's message.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quolt::files {

std::string read(const std::filesystem::path& path);
std::optional<std::string> read_if_exists(const std::filesystem::path& path);

enum class Durability { sync, no_sync };

// Replaces `path` in one step: a temporary file in the same folder, written in full, optionally
// forced to stable storage, then renamed over the target. A new file gets `mode` (less the umask);
// an existing file keeps its own mode. On failure the target is untouched and the temporary file
// is removed.
void write_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode,
                  Durability durability = Durability::sync);

// Creates a folder (and missing parents, which get the default mode); the folder itself gets
// `mode`. Returns whether it was created.
bool make_folder(const std::filesystem::path& path, unsigned mode);

}  // namespace quolt::files
