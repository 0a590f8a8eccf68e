#ifdef _WIN32
#include <windows.h>

#include <fstream>
#include <quolt/errors.hpp>
#include <string>

#include "platform.hpp"

namespace quolt::store::platform {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
    const auto name = path.u8string();
    throw OsError(std::string(name.begin(), name.end()) + ": " + what);
}

std::string last_error() {
    const DWORD code = GetLastError();
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length ? std::string(text, length) : "error " + std::to_string(code);
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return message;
}

}  // namespace

void restrict_folder(const std::filesystem::path&) {}

void write_file(const std::filesystem::path& path, std::string_view data, unsigned) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) fail(path, "cannot open the file for writing");
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) fail(path, "cannot write the file");
}

void replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) fail(to, last_error());
}

}  // namespace quolt::store::platform
#endif
