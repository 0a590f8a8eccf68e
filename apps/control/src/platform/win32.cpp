// The Windows half: Winsock 2 for the sockets, the console's control handler for Ctrl+C.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <process.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <quolt/errors.hpp>
#include <quolt/win32.hpp>
#include <string>

#include "platform.hpp"

namespace quolt::control::platform {

namespace {

[[noreturn]] void fail(const std::string& what, unsigned long code) {
    throw OsError(what + ": " + win32::system_message(code));
}

[[noreturn]] void fail_socket(const std::string& what) {
    fail(what, static_cast<unsigned long>(WSAGetLastError()));
}

SOCKET socket_of(Handle handle) {
    return static_cast<SOCKET>(handle);
}

// Winsock counts its users; this layer is one for the life of the process, whoever else (Asio)
// starts it too.
void start_winsock() {
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) fail("WSAStartup", static_cast<unsigned long>(started));
}

// Overlapped, so that Asio may drive it too; never inherited, from the moment it exists.
SOCKET new_socket(int family) {
    start_winsock();
    const SOCKET made = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (made == INVALID_SOCKET) fail_socket("socket");
    return made;
}

void set_blocking(SOCKET socket, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    if (ioctlsocket(socket, FIONBIO, &non_blocking) != 0) fail_socket("ioctlsocket");
}

int milliseconds_or_forever(std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout) return -1;
    constexpr long long longest = 1 << 30;
    return static_cast<int>(std::clamp<long long>(timeout->count(), 0, longest));
}

}  // namespace

Handle open_listener(bool ipv6) {
    return new_socket(ipv6 ? AF_INET6 : AF_INET);
}

Accepted accept_connection(Handle listener) {
    const SOCKET accepted = ::accept(socket_of(listener), nullptr, nullptr);
    if (accepted == INVALID_SOCKET) {
        switch (WSAGetLastError()) {
            case WSAEMFILE:
            case WSAENOBUFS:
                return {AcceptResult::out_of_descriptors, 0};
            default:
                // WSAEWOULDBLOCK, and a client that went away before we took it (WSAECONNRESET).
                return {AcceptResult::nothing, 0};
        }
    }
    // The accepted socket takes the listener's attributes: its no-inherit flag, and its
    // non-blocking mode, which the request thread must not have. Clearing the inherit flag again
    // costs nothing and does not rely on that; our own child processes get an explicit handle
    // list, so no start in between can pass the socket on.
    u_long non_blocking = 0;
    if (ioctlsocket(accepted, FIONBIO, &non_blocking) != 0 ||
        !SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0)) {
        closesocket(accepted);
        return {AcceptResult::nothing, 0};
    }
    return {AcceptResult::accepted, static_cast<Handle>(accepted)};
}

void close(Handle handle) {
    closesocket(socket_of(handle));
}

// Shutting down ends the stream for the client but leaves a receive already waiting in the kernel
// waiting: that one is cancelled, so the blocked thread wakes at once.
void cut(Handle connection) {
    shutdown(socket_of(connection), SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(connection), nullptr);
}

// Windows has no pipe that WSAPoll can watch beside a socket: the wake-up is a pair of connected
// loopback TCP sockets instead, both non-blocking (a full buffer is raised already).
Wakeup::Wakeup() {
    const SOCKET listener = new_socket(AF_INET);
    SOCKET writer = INVALID_SOCKET;
    SOCKET reader = INVALID_SOCKET;
    try {
        sockaddr_in loopback{};
        loopback.sin_family = AF_INET;
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof loopback;
        if (bind(listener, reinterpret_cast<sockaddr*>(&loopback), length) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&loopback), &length) != 0 ||
            listen(listener, 1) != 0)
            fail_socket("wake-up listener");
        writer = new_socket(AF_INET);
        if (connect(writer, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0)
            fail_socket("wake-up connect");
        sockaddr_in peer{};
        int peer_length = sizeof peer;
        reader = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        if (reader == INVALID_SOCKET) fail_socket("wake-up accept");
        // Another local program may connect to the port in the meantime: only our own writer is
        // taken.
        sockaddr_in mine{};
        int mine_length = sizeof mine;
        if (getsockname(writer, reinterpret_cast<sockaddr*>(&mine), &mine_length) != 0)
            fail_socket("wake-up address");
        if (peer.sin_port != mine.sin_port || peer.sin_addr.s_addr != mine.sin_addr.s_addr)
            fail("wake-up connect", WSAECONNREFUSED);
        if (!SetHandleInformation(reinterpret_cast<HANDLE>(reader), HANDLE_FLAG_INHERIT, 0))
            fail("wake-up socket", GetLastError());
        const BOOL no_delay = TRUE;
        setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay),
                   sizeof no_delay);
        set_blocking(reader, false);
        set_blocking(writer, false);
    } catch (...) {
        if (reader != INVALID_SOCKET) closesocket(reader);
        if (writer != INVALID_SOCKET) closesocket(writer);
        closesocket(listener);
        throw;
    }
    closesocket(listener);
    read_end_ = static_cast<Handle>(reader);
    write_end_ = static_cast<Handle>(writer);
}

Wakeup::~Wakeup() {
    closesocket(socket_of(read_end_));
    closesocket(socket_of(write_end_));
}

void Wakeup::raise() {
    const char byte = 0;
    send(socket_of(write_end_), &byte, 1, 0);
}

void Wakeup::clear() {
    std::array<char, 256> sink;
    while (recv(socket_of(read_end_), sink.data(), static_cast<int>(sink.size()), 0) > 0) {
    }
}

Ready wait(std::optional<Handle> listener, const Wakeup& wakeup,
           std::optional<std::chrono::milliseconds> timeout) {
    std::array<WSAPOLLFD, 2> watch{{{socket_of(wakeup.handle()), POLLRDNORM, 0},
                                    {socket_of(listener.value_or(0)), POLLRDNORM, 0}}};
    const ULONG count = listener ? 2 : 1;
    const int ready = WSAPoll(watch.data(), count, milliseconds_or_forever(timeout));
    if (ready <= 0) return {};
    return {listener && watch[1].revents != 0, watch[0].revents != 0};
}

void drain(Handle connection, std::chrono::milliseconds time, std::size_t limit) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    std::array<char, 16384> sink;
    for (std::size_t drained = 0; drained < limit;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        WSAPOLLFD watch{socket_of(connection), POLLRDNORM, 0};
        if (WSAPoll(&watch, 1, milliseconds_or_forever(left)) <= 0) return;
        const int got = recv(socket_of(connection), sink.data(), static_cast<int>(sink.size()), 0);
        if (got <= 0) return;
        drained += static_cast<std::size_t>(got);
    }
}

namespace {

struct ThreadStart {
    void (*body)(void*);
    void* argument;
};

unsigned __stdcall run_thread(void* start) {
    const ThreadStart what = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    what.body(what.argument);
    return 0;
}

}  // namespace

// _beginthreadex rather than CreateThread: the body uses the C runtime.
bool spawn_detached(void (*body)(void*), void* argument, std::size_t stack_bytes) {
    auto* start = new ThreadStart{body, argument};
    const std::uintptr_t thread =
        _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), run_thread, start,
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == 0) {
        delete start;
        return false;
    }
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    return true;
}

namespace {

// Made once and kept for the life of the process: the console's handler thread may still look at
// them while the program ends.
struct InterruptEvents {
    HANDLE interrupted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

InterruptEvents& interrupt_events() {
    static InterruptEvents events;
    return events;
}

// Windows ends the process as soon as the handler returns from a console close, and after a few
// seconds in any case: the handler holds it until the program has stopped in order.
constexpr DWORD close_grace_ms = 4000;

BOOL WINAPI note_interrupt(DWORD event) {
    InterruptEvents& events = interrupt_events();
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            SetEvent(events.interrupted);
            return TRUE;
        case CTRL_CLOSE_EVENT:
            SetEvent(events.interrupted);
            WaitForSingleObject(events.finished, close_grace_ms);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

Interrupt::Interrupt() {
    InterruptEvents& events = interrupt_events();
    if (!events.interrupted || !events.finished) fail("CreateEvent", GetLastError());
    ResetEvent(events.interrupted);
    ResetEvent(events.finished);
    if (!SetConsoleCtrlHandler(note_interrupt, TRUE)) fail("SetConsoleCtrlHandler", GetLastError());
}

Interrupt::~Interrupt() {
    SetConsoleCtrlHandler(note_interrupt, FALSE);
    SetEvent(interrupt_events().finished);
}

void Interrupt::wait() {
    WaitForSingleObject(interrupt_events().interrupted, INFINITE);
}

void keep_memory_private() {
    // Windows writes no dump of a crashed program unless the machine's administrator asked for
    // one (Windows Error Reporting's LocalDumps), and another user's process cannot open ours;
    // there is nothing to switch off here.
}

std::tm utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_s(&utc, &now);
    return utc;
}

namespace {

const Handle no_file = reinterpret_cast<Handle>(INVALID_HANDLE_VALUE);

HANDLE file_of(Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

// The path is UTF-16 on Windows already. Without backup semantics CreateFileW opens no folder;
// the file type check turns away devices, pipes and consoles. Others may still replace or delete
// the file while it is sent, as on POSIX.
std::optional<RegularFile> RegularFile::open(const std::filesystem::path& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(file);
        return std::nullopt;
    }
    const std::uint64_t size =
        (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    return RegularFile(reinterpret_cast<Handle>(file), size);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : handle_(other.handle_), size_(other.size_) {
    other.handle_ = no_file;
}

RegularFile::~RegularFile() {
    if (handle_ != no_file) CloseHandle(file_of(handle_));
}

std::size_t RegularFile::read(char* buffer, std::size_t count) {
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(file_of(handle_), buffer, wanted, &got, nullptr)) fail("read", GetLastError());
    return got;
}

}  // namespace quolt::control::platform
