/*
 * Compiled on Windows only, where a tunnel is switched by a helper program started through the
 * shell's runas verb and its state is read from what sc.exe prints about a service. The elevated
 * helper is waited for through its process handle, and its exit status is the only result that
 * comes back. The happ client is looked for at one fixed place below the program folder.
 */
#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <chrono>
#include <quolt/errors.hpp>
#include <quolt/process.hpp>
#include <quolt/win32.hpp>
#include <string>

#include "platform.hpp"

namespace quolt::tunnel {

namespace fs = std::filesystem;

namespace {

std::string utf8_path(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Sole owner of a handle, closed once on destruction. Copying is deleted because two owners would
// close the same handle twice.
class Handle {
  public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

// How long a state query may take before the tunnel counts as unknown (a failed query).
constexpr std::chrono::seconds state_query_limit{30};

}  // namespace

void elevate_windows(Action action, const fs::path& profile_file, const Privileged& privileged) {
    const std::wstring program = (privileged.program_folder / "QuoltVPN-helper.exe").wstring();
    // ShellExecuteExW takes the parameters as one string, so windows_arguments joins the two
    // arguments before the conversion to UTF-16.
    const std::wstring parameters = win32::utf16(
        process::windows_arguments({std::string(action_name(action)), utf8_path(profile_file)}));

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

    // Closing this handle, also when a throw below leaves the function, does not end the helper.
    const Handle process(request.hProcess);
    const DWORD limit = static_cast<DWORD>(privileged.limit.count());
    if (WaitForSingleObject(process.get(), limit) != WAIT_OBJECT_0) {
        // The helper goes on; the next refresh shows what it did.
        throw TimeoutError("Операция ещё выполняется. Проверьте состояние туннеля.");
    }
    // The call and the status are both checked: a helper whose exit code cannot be read counts as
    // failed.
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
    process::Command query;
    query.arguments = {"sc.exe", "query", service_name(profile_id, protocol)};
    query.environment = child_environment();
    const process::Result result = process::run(query, process::deadline_in(state_query_limit));
    // A non-zero status from sc.exe gives false without a look at its output.
    return result.status == 0 && service_running(result.output);
}

std::optional<fs::path> happ_client() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = GetEnvironmentVariableW(L"ProgramFiles", buffer, MAX_PATH + 1);
    // The call returns 0 when the variable is not set and the needed size, above MAX_PATH, when
    // the buffer is too small; both cases take the fixed folder.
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
