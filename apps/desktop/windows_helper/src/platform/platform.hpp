#pragma once
// The Windows calls of the helper, one small function each. win32.cpp is the real side and builds
// only for Windows; the unit tests link a recording double instead. Paths and texts are UTF-8.
// Failures are OsErrors with the system's message for the error code.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quolt::windows_helper::platform {

// IsUserAnAdmin.
bool is_user_an_admin();

// The file's bytes, as they are, but no more than the first `limit`.
std::string read_file(const std::string& path, std::size_t limit);

// SHGetFolderPathW with no window, `csidl`, no access token and flag 0 (the current path). Returns
// its HRESULT and sets `path` when that is 0.
long shell_folder(int csidl, std::string& path);

// Whether `path` exists and is not a folder.
bool is_regular_file(const std::string& path);

struct LinkState {
    bool exists = false;
    bool reparse_point = false;  // a symbolic link, a junction or another reparse point
    unsigned long links = 0;     // hard links to the file
};

// What `path` itself is, without following a final link or junction.
LinkState link_state(const std::string& path);

// A folder held open. While it is held no one can rename or delete it, so the folder that was
// checked stays the one its path names; files in it are opened relative to the handle. Each side of
// the layer closes its own kind of handle.
class Folder {
  public:
    Folder(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    Folder(Folder&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}
    Folder& operator=(Folder&&) = delete;
    ~Folder();

    void* handle() const { return handle_; }
    const std::string& path() const { return path_; }

  private:
    void* handle_;
    std::string path_;
};

struct HeldFolder {
    Folder folder;
    bool created = false;
    bool directory = false;      // what the held handle shows
    bool reparse_point = false;  // a junction, a symbolic link or another reparse point
    std::string owner_sid{};     // set only for a folder that existed: its owner in SID string form
};

// CreateDirectoryW with the descriptor of `sddl` (revision 1) in attributes that do not make
// handles inheritable. Then, created now or found, the path itself is opened without following a
// final link or junction and held; what it is and, when it existed already, its owner are read on
// that handle.
HeldFolder create_folder(const std::string& path, std::string_view sddl);

// What the file `name` in the held folder is, without following a final link or junction.
LinkState link_state(const Folder& folder, const std::string& name);

// Opens the file `name` in the held folder without following a final link or junction, creating it
// when it is missing, and returns what the open handle shows. Only when that is a plain file with
// one link does it replace the content with `data` through the same handle.
LinkState write_file(const Folder& folder, const std::string& name, std::string_view data);

// Starts the program (the first of `command`, named in full) with the rest as its arguments,
// without a console window, and waits for it without a time limit. Returns its exit status.
unsigned long run(const std::vector<std::string>& command);

// Deletes the file `name` in the held folder; one that is missing already is no failure.
void remove_file(const Folder& folder, const std::string& name);

// Writes to the standard error stream.
void write_error(std::string_view text);

// A modal MessageBoxW without an owner window.
void message_box(const std::string& text, std::string_view title, unsigned style);

}  // namespace quolt::windows_helper::platform
