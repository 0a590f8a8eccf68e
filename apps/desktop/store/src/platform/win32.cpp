/*
 * Does the store's file work through the Windows API. While write_file() sends the data in pieces,
 * a File owns the handle; a failed create, write, close or rename leaves through fail(), which
 * throws an OsError, and unwinding then closes a handle still open.
 */
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <quolt/errors.hpp>
#include <quolt/win32.hpp>
#include <string>
#include <utility>

#include "platform.hpp"

namespace quolt::store::platform {

namespace {

// The path and the system's own message for `code`, in the system's language, as UTF-8.
[[noreturn]] void fail(const std::filesystem::path& path, DWORD code) {
    const auto name = path.u8string();
    throw OsError(std::string(name.begin(), name.end()) + ": " + win32::system_message(code));
}

class File {
  public:
    explicit File(HANDLE handle) : handle_(handle) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    HANDLE get() const { return handle_; }
    // Gives up the handle before closing it, so the destructor cannot close it twice, and returns
    // the failure that the destructor would drop.
    bool close() { return CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != FALSE; }

  private:
    HANDLE handle_;
};

}  // namespace

void restrict_folder(const std::filesystem::path&) {}

void write_file(const std::filesystem::path& path, std::string_view data, unsigned) {
    // An existing file is truncated and keeps its access list; a new one inherits the folder's.
    File file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) fail(path, GetLastError());
    while (!data.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit length, so a piece is at most 1 MiB: 2.5 MiB go out as 1, 1 and
        // 0.5 when each is written whole.
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
        if (!WriteFile(file.get(), data.data(), piece, &written, nullptr))
            fail(path, GetLastError());
        // A success that wrote nothing would otherwise repeat this loop without end.
        if (written == 0) fail(path, ERROR_WRITE_FAULT);
        data.remove_prefix(written);
    }
    if (!file.close()) fail(path, GetLastError());
}

void replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) fail(to, GetLastError());
}

}  // namespace quolt::store::platform
#endif
