// The Windows side of quolt/files.hpp, as far as the Windows programs need it.
#include <windows.h>

#include "quolt/errors.hpp"
#include "quolt/files.hpp"
#include "quolt/win32.hpp"

namespace quolt::files {

std::filesystem::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 6; ++attempt) {
        DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            throw OsError("Cannot find the running program: " +
                          win32::system_message(GetLastError()));
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 4);  // truncated: the path is longer than the buffer
    }
    throw OsError("Cannot find the running program: its path is too long");
}

}  // namespace quolt::files
