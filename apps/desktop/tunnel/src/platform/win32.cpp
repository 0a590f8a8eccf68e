#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <quolt/errors.hpp>
#include <string>

#include "platform.hpp"

namespace quolt::tunnel {

namespace fs = std::filesystem;

namespace {

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) throw ValidationError("The text is not valid UTF-8");
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), size);
    return wide;
}

std::string utf8_path(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = "error " + std::to_string(code);
    if (length && text) {
        std::wstring wide(text, length);
        while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r')) wide.pop_back();
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                             nullptr, 0, nullptr, nullptr);
        if (size > 0) {
            message.assign(static_cast<std::size_t>(size), '\0');
            WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                message.data(), size, nullptr, nullptr);
        }
    }
    if (text) LocalFree(text);
    return message;
}

class Handle {
  public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return handle_; }
    void reset() {
        if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = nullptr;
    }

  private:
    HANDLE handle_;
};

}  // namespace

void elevate_windows(Action action, const fs::path& profile_file, const Privileged& privileged) {
    const std::wstring program = (privileged.program_folder / "QuoltVPN-helper.exe").wstring();
    const std::wstring parameters =
        widen(windows_command_line({std::string(action_name(action)), utf8_path(profile_file)}));

    SHELLEXECUTEINFOW request{};
    request.cbSize = sizeof request;
    request.fMask = SEE_MASK_NOCLOSEPROCESS;  // 64: hand back the helper's process handle
    request.hwnd = nullptr;
    request.lpVerb = L"runas";
    request.lpFile = program.c_str();
    request.lpParameters = parameters.c_str();
    request.lpDirectory = nullptr;
    request.nShow = SW_HIDE;
    if (!ShellExecuteExW(&request)) throw OsError("Запрос прав администратора отменён");

    const Handle process(request.hProcess);
    const DWORD limit = static_cast<DWORD>(privileged.limit.count());
    if (WaitForSingleObject(process.get(), limit) != WAIT_OBJECT_0) {
        // The helper goes on; the next refresh shows what it did.
        throw TimeoutError("Операция ещё выполняется. Проверьте состояние туннеля.");
    }
    DWORD status = 1;
    if (!GetExitCodeProcess(process.get(), &status) || status != 0) {
        throw OsError("Операция не выполнена; проверьте сообщение VPN-движка");
    }
}

namespace platform {

void run_privileged(Action action, const fs::path& profile_file, const Privileged& privileged) {
    elevate_windows(action, profile_file, privileged);
}

bool interface_up(std::string_view profile_id, std::string_view protocol, const StateQuery&) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        throw OsError("sc.exe: " + system_message(GetLastError()));
    }
    Handle reader(read_end);
    Handle writer(write_end);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    startup.hStdInput = nullptr;
    std::wstring command =
        widen(windows_command_line({"sc.exe", "query", service_name(profile_id, protocol)}));
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &started)) {
        throw OsError("sc.exe: " + system_message(GetLastError()));
    }
    Handle process(started.hProcess);
    Handle thread(started.hThread);
    writer.reset();

    std::string output;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(reader.get(), buffer, sizeof buffer, &n, nullptr) && n > 0)
        output.append(buffer, n);
    WaitForSingleObject(process.get(), INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.get(), &status);
    return status == 0 && service_running(output);
}

std::optional<fs::path> happ_client() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = GetEnvironmentVariableW(L"ProgramFiles", buffer, MAX_PATH + 1);
    const fs::path base = length > 0 && length <= MAX_PATH ? fs::path(std::wstring(buffer, length))
                                                           : fs::path(L"C:\\Program Files");
    const fs::path client = base / L"Happ" / L"Happ.exe";
    std::error_code ignored;
    if (fs::is_regular_file(client, ignored)) return client;
    return std::nullopt;
}

}  // namespace platform

}  // namespace quolt::tunnel
#endif
