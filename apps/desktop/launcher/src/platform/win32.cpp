#ifdef _WIN32
#include <windows.h>

#include <quolt/errors.hpp>
#include <quolt/win32.hpp>
#include <string>

#include "platform.hpp"

namespace quolt::launcher::platform {

std::optional<std::filesystem::path> environment(const char* name) {
    // The wide call keeps non-ASCII user names intact, which the ANSI getenv would not.
    std::wstring wide_name(name, name + std::char_traits<char>::length(name));
    DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size <= 1) return std::nullopt;  // unset, or only the terminator of an empty value
    std::wstring value(size, L'\0');
    DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    if (length == 0 || length >= size) return std::nullopt;
    value.resize(length);
    return std::filesystem::path(value);
}

std::filesystem::path home_folder() {
    if (auto home = environment("USERPROFILE")) return *home;
    throw OsError("Cannot find the home folder: USERPROFILE is not set");
}

}  // namespace quolt::launcher::platform
#endif
