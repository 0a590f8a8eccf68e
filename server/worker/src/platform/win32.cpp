// The Windows side of platform.hpp.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform.hpp"
#include "quolt/errors.hpp"
#include "quolt/win32.hpp"

namespace quolt::worker::platform {

namespace {

std::atomic<bool> interrupt_seen{false};

// The system runs this on a thread of its own. Only a worker run by hand in a console gets here:
// the control service starts it without one and ends it outright instead.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    interrupt_seen = true;
    return TRUE;
}

[[noreturn]] void fail_with_system_error() {
    throw OsError("standard output: " + win32::system_message(GetLastError()));
}

[[noreturn]] void fail_with_runtime_error() {
    throw OsError(std::string("standard output: ") + std::strerror(errno));
}

}  // namespace

void catch_interrupts() {
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool interrupted() {
    return interrupt_seen.load();
}

std::FILE* take_standard_output() {
    std::fflush(stdout);
    const auto original = reinterpret_cast<HANDLE>(_get_osfhandle(1));
    if (original == INVALID_HANDLE_VALUE) fail_with_runtime_error();
    // The copy is not inherited: a child started later must not hold the protocol's pipe open.
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        fail_with_system_error();
    }
    // Binary: the protocol's lines end in "\n" alone, as on every other system.
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(copy);
        fail_with_runtime_error();
    }
    std::FILE* stream = _fdopen(descriptor, "wb");
    if (stream == nullptr) {
        const int saved = errno;
        _close(descriptor);
        errno = saved;
        fail_with_runtime_error();
    }
    // Both names of standard output, the C runtime's descriptor and the system's handle, now lead
    // to standard error, whichever of them a library writes through.
    if (_dup2(2, 1) != 0) {
        const int saved = errno;
        std::fclose(stream);
        errno = saved;
        fail_with_runtime_error();
    }
    if (!SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)))) {
        const DWORD saved = GetLastError();
        std::fclose(stream);
        SetLastError(saved);
        fail_with_system_error();
    }
    return stream;
}

}  // namespace quolt::worker::platform
