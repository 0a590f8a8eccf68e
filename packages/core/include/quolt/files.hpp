#pragma once
// File reading and atomic replacement. Failures are OsErrors that carry the system's message.
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quolt::files {

// The line end of the system's text files: what a person opens in an editor gets these.
#ifdef _WIN32
inline constexpr std::string_view text_line_end = "\r\n";
#else
inline constexpr std::string_view text_line_end = "\n";
#endif

// The file's content, or at most its first `limit` bytes: a file from outside is read with a bound
// rather than whole before its size is checked.
std::string read(const std::filesystem::path& path,
                 std::size_t limit = std::numeric_limits<std::size_t>::max());
std::optional<std::string> read_if_exists(const std::filesystem::path& path);

#ifndef _WIN32
// What a program keeps in its own folder and relies on is trusted only as this user left it: a
// regular file, not a symbolic link, owned by the effective user, and writable by neither group
// nor others. The checks are made on the open descriptor, so a name swapped after them changes
// nothing. A refusal is an OsError "<path>: <what is wrong>". The Windows side has no owner check
// of its own yet, so these exist on POSIX alone: a Windows caller fails to build instead of
// trusting blindly.
std::string read_trusted(const std::filesystem::path& path);
std::optional<std::string> read_trusted_if_exists(const std::filesystem::path& path);

// Refuses a folder (a final link followed) that another user owns or that group or others may
// write.
void check_trusted_folder(const std::filesystem::path& path);
#endif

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

// A new folder `<prefix><16 hex digits>` under the system's temporary folder (TMPDIR on POSIX),
// created by this call alone and open to its owner only (0700). A random name that is taken
// already is not reused: another is drawn, a bounded number of times. The caller removes it.
std::filesystem::path make_temporary_folder(std::string_view prefix);

// The running program's own file.
std::filesystem::path executable_path();

// What is installed with a program, read only: `<folder of the executable>/../share/quoltvpn`.
// The shape is the same in an install and in the build tree, which stages its resources beside
// its `bin` folder.
std::filesystem::path resource_folder(const std::filesystem::path& executable);

}  // namespace quolt::files
