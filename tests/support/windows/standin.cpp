// A stand-in for a Windows program that QuoltVPN starts (amneziawg.exe, wireguard.exe, ...), for
// tests under Wine. Copy it to the program's place. Each run appends its arguments, as parsed by
// the C runtime and without the program's own name, as one JSON line {"args": [...]} to
// "<its own path>.calls", and exits with the number in "<its own path>.exit" (0 when that file is
// missing). When "<its own path>.rename" names a folder (UTF-8), it first tries to rename that
// folder aside and back, and writes the error code (0: renamed) to "<its own path>.renamed": that
// shows whether the program that started it holds the folder.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Arguments as written, without * and ? expansion.
extern "C" {
int _dowildcard = 0;
}

namespace {

std::string utf8(const wchar_t* text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(out.size() - 1);  // the terminator
    return out;
}

std::wstring utf16(const std::string& text) {
    int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// Returns false when the file cannot be read.
bool read_text(const std::wstring& path, std::string& text) {
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (!file) return false;
    char buffer[4096];
    std::size_t read = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    text.assign(buffer, read);
    return true;
}

void try_rename(const std::wstring& base) {
    std::string folder;
    if (!read_text(base + L".rename", folder)) return;
    const std::wstring from = utf16(folder), to = from + L".moved";
    DWORD error = 0;
    if (!MoveFileExW(from.c_str(), to.c_str(), 0))
        error = GetLastError();
    else
        MoveFileExW(to.c_str(), from.c_str(), 0);
    if (FILE* renamed = _wfopen((base + L".renamed").c_str(), L"w")) {
        std::fprintf(renamed, "%lu", static_cast<unsigned long>(error));
        std::fclose(renamed);
    }
}

void append_json_string(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
    wchar_t self[32768];
    DWORD length = GetModuleFileNameW(nullptr, self, 32768);
    if (length == 0 || length >= 32768) return 120;
    std::wstring base(self, length);
    try_rename(base);

    std::string line = "{\"args\": [";
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ", ";
        append_json_string(line, utf8(argv[i]));
    }
    line += "]}\n";
    HANDLE calls = CreateFileW((base + L".calls").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (calls == INVALID_HANDLE_VALUE) return 121;
    DWORD written = 0;
    BOOL ok = WriteFile(calls, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(calls);
    if (!ok || written != line.size()) return 122;

    int status = 0;
    if (FILE* exit_file = _wfopen((base + L".exit").c_str(), L"r")) {
        if (std::fscanf(exit_file, "%d", &status) != 1) status = 123;
        std::fclose(exit_file);
    }
    return status;
}
