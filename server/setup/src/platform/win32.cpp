// The Windows side of platform.hpp.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>

#include <atomic>

#include "../platform.hpp"

namespace quolt::setup::platform {

namespace {

// While a password is read without echo, every console event that may end the program (Ctrl+C,
// Ctrl+Break, closing the window) puts the console back first: an operator who presses Ctrl+C at
// the prompt must not be left typing blind. One prompt is read at a time.
std::atomic<HANDLE> quiet_console{nullptr};
DWORD console_mode = 0;

BOOL WINAPI restore_echo(DWORD) {
    if (HANDLE console = quiet_console.load(); console != nullptr) {
        ::SetConsoleMode(console, console_mode);
    }
    // Not handled here: the program's own handler, or the system's default, takes the event next.
    return FALSE;
}

}  // namespace

bool without_echo(std::FILE* in, const std::function<void()>& read) {
    const int descriptor = ::_fileno(in);
    const auto console = descriptor < 0 ? INVALID_HANDLE_VALUE
                                        : reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
    DWORD saved = 0;
    if (console == INVALID_HANDLE_VALUE || !::GetConsoleMode(console, &saved)) {
        read();
        return false;
    }
    console_mode = saved;
    quiet_console.store(console);
    ::SetConsoleCtrlHandler(restore_echo, TRUE);
    if (!::SetConsoleMode(console, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) {
        quiet_console.store(nullptr);
        ::SetConsoleCtrlHandler(restore_echo, FALSE);
        read();
        return false;
    }
    auto restore = [&] {
        ::SetConsoleMode(console, saved);
        quiet_console.store(nullptr);
        ::SetConsoleCtrlHandler(restore_echo, FALSE);
    };
    try {
        read();
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return true;
}

}  // namespace quolt::setup::platform
