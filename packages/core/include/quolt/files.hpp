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

// What a replacement does with the rights of the file it replaces.
enum class ExistingMode {
    keep,     // the new content keeps the existing file's mode
    replace,  // the new content has `mode`, whatever the old file had
};

// Replaces `path` in one step: a temporary file `<file name>.<16 hex digits>.tmp` in the same
// folder, written in full, optionally forced to stable storage, then renamed over the target. A
// new file gets `mode` (less the umask). On failure the target is untouched and the temporary file
// is removed. Each writer holds a lock on its temporary file until the rename; after a successful
// write, the temporary files of the same target that no live writer holds (left by writers that
// were killed part-way) are removed.
void write_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode,
                  Durability durability = Durability::sync,
                  ExistingMode existing_mode = ExistingMode::keep);

// Creates a folder (and missing parents, which get the default mode); the folder itself gets
// `mode`. Returns whether it was created.
bool make_folder(const std::filesystem::path& path, unsigned mode);

// The running program's own file.
std::filesystem::path executable_path();

// What is installed with a program, read only: `<folder of the executable>/../share/quoltvpn`.
// The shape is the same in an install and in the build tree, which stages its resources beside
// its `bin` folder.
std::filesystem::path resource_folder(const std::filesystem::path& executable);

}  // namespace quolt::files
