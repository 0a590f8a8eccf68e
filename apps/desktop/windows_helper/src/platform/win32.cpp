// The helper's Windows calls.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform.hpp"
#include "quolt/errors.hpp"
#include "quolt/process.hpp"
#include "quolt/win32.hpp"

namespace quolt::windows_helper::platform {

namespace {

using win32::system_message;
using win32::utf16;
using win32::utf8;

struct LocalFreeDeleter {
    void operator()(void* memory) const { LocalFree(memory); }
};
// Memory that Windows allocated for us with LocalAlloc, released on every path.
using LocalMemory = std::unique_ptr<void, LocalFreeDeleter>;

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// `code` is taken before anything else can change the thread's last error.
OsError os_error(const std::string& what, DWORD code) {
    return OsError(what + ": " + system_message(code));
}

Handle open_file(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                 DWORD flags) {
    HANDLE handle =
        CreateFileW(utf16(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    return Handle(handle);
}

// Opens `name` inside the held folder relative to its handle, so the folder's path is never looked
// up again; a final link or junction is opened itself. Null, with `error` set, when that fails.
Handle open_in(const Folder& folder, const std::string& name, ACCESS_MASK access, ULONG share,
               ULONG disposition, ULONG options, DWORD& error) {
    std::wstring wide_name = utf16(name);
    UNICODE_STRING object_name;
    object_name.Buffer = wide_name.data();
    object_name.Length = object_name.MaximumLength =
        static_cast<USHORT>(wide_name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, folder.handle(),
                               nullptr);
    IO_STATUS_BLOCK status_block{};
    HANDLE handle = nullptr;
    NTSTATUS status =
        NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &status_block, nullptr,
                     FILE_ATTRIBUTE_NORMAL, share, disposition,
                     options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (status < 0) {
        error = RtlNtStatusToDosError(status);
        return nullptr;
    }
    return Handle(handle);
}

std::string path_in(const Folder& folder, const std::string& name) {
    return folder.path() + '\\' + name;
}

}  // namespace

Folder::~Folder() {
    if (handle_) CloseHandle(handle_);
}

bool is_user_an_admin() {
    return IsUserAnAdmin() != FALSE;
}

std::string read_file(const std::string& path, std::size_t limit) {
    Handle file =
        open_file(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (!file) throw os_error(path, GetLastError());
    std::string data;
    char buffer[65536];
    while (data.size() < limit) {
        DWORD read = 0;
        const DWORD wanted = static_cast<DWORD>(std::min(sizeof buffer, limit - data.size()));
        if (!ReadFile(file.get(), buffer, wanted, &read, nullptr))
            throw os_error(path, GetLastError());
        if (read == 0) break;
        data.append(buffer, read);
    }
    return data;
}

long shell_folder(int csidl, std::string& path) {
    std::wstring buffer(32768, L'\0');
    HRESULT result = SHGetFolderPathW(nullptr, csidl, nullptr, 0, buffer.data());
    if (result == 0) path = utf8(buffer.c_str());
    return result;
}

bool is_regular_file(const std::string& path) {
    DWORD attributes = GetFileAttributesW(utf16(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// What the handle has open, whatever the path names now.
LinkState opened_state(const Handle& handle, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle.get(), &information))
        throw os_error(path, GetLastError());
    LinkState state;
    state.exists = true;
    state.reparse_point = (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    state.links = information.nNumberOfLinks;
    return state;
}

LinkState link_state(const std::string& path) {
    // Opening the reparse point itself, and folders too (backup semantics), with no access beyond
    // reading attributes.
    Handle handle = open_file(path, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
    if (!handle) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
        throw os_error(path, error);
    }
    return opened_state(handle, path);
}

HeldFolder create_folder(const std::string& path, std::string_view sddl) {
    // Each LocalMemory is released when it goes out of scope, on success and on failure alike, in
    // the reverse order of taking: the SID string, the owner information, then the descriptor.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(utf16(sddl).c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        throw os_error("Cannot build the folder's access list", GetLastError());
    LocalMemory descriptor_memory(descriptor);

    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    const std::wstring wide_path = utf16(path);
    const bool created = CreateDirectoryW(wide_path.c_str(), &attributes);
    if (!created) {
        DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS) throw os_error(path, error);
    }

    // Listing access, not attributes alone: a handle without data access takes no part in sharing
    // and would keep nothing from being renamed. Without FILE_SHARE_DELETE, no one can open the
    // folder to rename or delete it while this handle is open.
    Handle handle = open_file(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!handle) throw os_error(path, GetLastError());
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag))
        throw os_error(path, GetLastError());
    HeldFolder held{.folder = Folder(handle.release(), path)};
    held.created = created;
    held.directory = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    held.reparse_point = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (created) return held;

    // The owner of what is held, not of whatever the path names by now.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR information = nullptr;
    DWORD result = GetSecurityInfo(held.folder.handle(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                   &owner, nullptr, nullptr, nullptr, &information);
    if (result != ERROR_SUCCESS) throw os_error(path, result);
    LocalMemory information_memory(information);

    wchar_t* sid_text = nullptr;
    if (!ConvertSidToStringSidW(owner, &sid_text)) throw os_error(path, GetLastError());
    LocalMemory sid_memory(sid_text);
    held.owner_sid = utf8(sid_text);
    return held;
}

LinkState link_state(const Folder& folder, const std::string& name) {
    DWORD error = 0;
    Handle handle =
        open_in(folder, name, FILE_READ_ATTRIBUTES,
                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, error);
    if (!handle) {
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
        throw os_error(path_in(folder, name), error);
    }
    return opened_state(handle, path_in(folder, name));
}

LinkState write_file(const Folder& folder, const std::string& name, std::string_view data) {
    // Opened as it is, never truncated on opening: what the handle holds is checked first.
    const std::string path = path_in(folder, name);
    DWORD error = 0;
    Handle file =
        open_in(folder, name, GENERIC_WRITE, 0, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE, error);
    if (!file) throw os_error(path, error);
    const LinkState state = opened_state(file, path);
    if (state.reparse_point || state.links != 1) return state;
    if (!SetEndOfFile(file.get())) throw os_error(path, GetLastError());
    while (!data.empty()) {
        DWORD written = 0;
        DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
        if (!WriteFile(file.get(), data.data(), piece, &written, nullptr))
            throw os_error(path, GetLastError());
        if (written == 0) throw OsError(path + ": nothing written");
        data.remove_prefix(written);
    }
    if (!CloseHandle(file.release())) throw os_error(path, GetLastError());
    return state;
}

unsigned long run(const std::vector<std::string>& command) {
    process::Command engine;
    engine.arguments = command;
    engine.environment = process::current_environment();
    engine.output = process::Stream::none;
    return static_cast<unsigned long>(process::run(engine, process::Deadline::max()).status);
}

void remove_file(const Folder& folder, const std::string& name) {
    DWORD error = 0;
    Handle file =
        open_in(folder, name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                FILE_OPEN, FILE_NON_DIRECTORY_FILE, error);
    if (!file) {
        if (error == ERROR_FILE_NOT_FOUND) return;
        throw os_error(path_in(folder, name), error);
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                    sizeof disposition))
        throw os_error(path_in(folder, name), GetLastError());
}

void write_error(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void message_box(const std::string& text, std::string_view title, unsigned style) {
    MessageBoxW(nullptr, utf16(text).c_str(), utf16(title).c_str(), style);
}

}  // namespace quolt::windows_helper::platform
