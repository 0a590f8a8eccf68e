// The Windows side of program_platform.hpp.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <string>

#include "../program_platform.hpp"
#include "quolt/errors.hpp"
#include "quolt/win32.hpp"

namespace quolt::setup::platform {

namespace {

std::atomic<bool> interrupt_seen{false};

// The system runs this on a thread of its own; a read of the console that Ctrl+C cut short has
// returned already.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT) return FALSE;
    if (!interrupt_seen.exchange(true)) return TRUE;
    static constexpr char kLine[] = "\nERROR: \n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), kLine, sizeof kLine - 1, &written, nullptr);
    ::ExitProcess(1);
}

}  // namespace

void catch_interrupts() {
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool interrupted() {
    return interrupt_seen.load();
}

std::filesystem::path executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    // A path longer than the buffer comes back cut to its size: grow until it fits.
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            throw OsError("executable path: " + win32::system_message(::GetLastError()));
        }
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path);
        }
        if (path.size() >= 32768) throw OsError("executable path: too long");
        path.resize(path.size() * 2);
    }
}

}  // namespace quolt::setup::platform
