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

// Replaces `path` in one step like write_atomic, for folders where a writer may be killed part-way
// and nobody else would ever clean up: the temporary file is `<file name>.<16 hex digits>.tmp`,
// created with `mode` (less the umask), which the new content keeps whatever the old file's mode
// was. Each writer holds a lock on its temporary file until the rename; after a successful write,
// the temporary files of the same target that no live writer holds (left by killed writers) are
// removed.
void write_atomic_tidy(const std::filesystem::path& path, std::string_view data, unsigned mode,
                       Durability durability = Durability::sync);

// Creates a folder (and missing parents, which get the default mode); the folder itself gets
// `mode`. Returns whether it was created.
bool make_folder(const std::filesystem::path& path, unsigned mode);

}  // namespace quolt::files
