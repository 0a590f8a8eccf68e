// Test program for Wine: the control service's Windows layer over loopback. Each case prints one
// line per step; platform_wine_test.py compares them.
//   sockets                   listener, wake-up, accept, cut, drain, threads, clock
//   file <path>               "none", or the size and the content read in small pieces
//   inherit                   starts itself as `handles` with inheritance on, and prints its
//                             answer
//   handles <socket>...       "present" or "absent" for each socket value
//   interrupt                 "ready", then "interrupted" once Ctrl+C came
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "../../src/platform/platform.hpp"
#include "quolt/errors.hpp"
#include "quolt/files.hpp"
#include "quolt/win32.hpp"

extern "C" {
// The mingw-w64 startup code reads this global, hence the C linkage. Zero turns off wildcard
// expansion, so an argument such as a path with `*` in it reaches wmain as it was given.
int _dowildcard = 0;
}

namespace {

namespace platform = quolt::control::platform;
using namespace std::chrono_literals;
using platform::Handle;

SOCKET socket_of(Handle handle) {
    return static_cast<SOCKET>(handle);
}

// Covers Winsock and Win32 calls alike, so it prints both error values. A failed step ends the
// whole process with 3, without cleanup; wmain itself returns 1 for an OsError and 2 for an
// unknown command.
void check(bool ok, const char* what) {
    if (!ok) {
        std::cerr << what << " failed: " << WSAGetLastError() << ' ' << GetLastError() << '\n';
        std::exit(3);
    }
}

// A listening socket from the layer, bound to 127.0.0.1 and non-blocking, as the service sets
// its listener up; returns its port.
unsigned short listen_on_loopback(Handle listener) {
    // The port is left at 0, so the system picks a free one and getsockname below reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    check(bind(socket_of(listener), reinterpret_cast<sockaddr*>(&address), length) == 0, "bind");
    check(getsockname(socket_of(listener), reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "getsockname");
    check(listen(socket_of(listener), 8) == 0, "listen");
    // An accept on a non-blocking listener returns at once when no client is waiting; the "nothing
    // waiting" step of sockets() relies on that.
    u_long non_blocking = 1;
    check(ioctlsocket(socket_of(listener), FIONBIO, &non_blocking) == 0, "ioctlsocket");
    // Still in network byte order: connect_to puts it into its address as it is, so neither side
    // converts it.
    return address.sin_port;
}

// 0: wait as long as it takes.
void receive_timeout(SOCKET socket, DWORD milliseconds) {
    check(setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds),
                     sizeof milliseconds) == 0,
          "SO_RCVTIMEO");
}

// A plain client socket, connected to the listener's port; its reads end after 10 s at most.
SOCKET connect_to(unsigned short port) {
    const SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    check(client != INVALID_SOCKET, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = port;
    // The system completes the connection from the listen backlog, so one thread can connect first
    // and accept afterwards.
    check(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect");
    receive_timeout(client, 10000);
    return client;
}

// The listener does not block, so the wait has to come before the accept. No report of the
// listener within 10 s ends the program.
Handle accept_one(Handle listener, const platform::Wakeup& wakeup) {
    check(platform::wait(listener, wakeup, 10s).listener, "wait for a connection");
    const platform::Accepted accepted = platform::accept_connection(listener);
    check(accepted.result == platform::AcceptResult::accepted, "accept");
    return accepted.connection;
}

bool inheritable(Handle handle) {
    DWORD flags = 0;
    check(GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags), "GetHandleInformation");
    return (flags & HANDLE_FLAG_INHERIT) != 0;
}

// A blocking socket waits for its receive timeout; a non-blocking one says so at once.
const char* receive_mode(Handle connection) {
    // Needs a silent peer: with no data, a blocking socket fails with WSAETIMEDOUT after 200 ms
    // and a non-blocking one with WSAEWOULDBLOCK.
    receive_timeout(socket_of(connection), 200);
    char byte;
    if (recv(socket_of(connection), &byte, 1, 0) >= 0) return "data";
    // Saved first, because the setsockopt call in receive_timeout may change the last error.
    const int error = WSAGetLastError();
    // Back to no timeout: sockets() later blocks a reader on this same connection, and a leftover
    // 200 ms limit would wake it without any cut.
    receive_timeout(socket_of(connection), 0);
    return error == WSAETIMEDOUT ? "blocking" : error == WSAEWOULDBLOCK ? "non-blocking" : "error";
}

// Shared by sockets() and the thread running read_once, and kept on the stack of sockets(). The
// event is manual-reset, so once set it satisfies both waits there, the short one and the long
// one.
struct BlockedReader {
    Handle connection;
    HANDLE woke = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int got = -2;
};

void read_once(void* context) {
    auto& reader = *static_cast<BlockedReader*>(context);
    char byte;
    reader.got = recv(socket_of(reader.connection), &byte, 1, 0);
    SetEvent(reader.woke);
}

struct StackProbe {
    HANDLE ran = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ULONG_PTR reserved = 0;
};

// The limits span the thread's whole reserved stack, not just the committed part. The event is set
// last, so whoever waits for it reads a finished value.
void measure_stack(void* context) {
    auto& probe = *static_cast<StackProbe*>(context);
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    probe.reserved = high - low;
    SetEvent(probe.ran);
}

// std::endl flushes each line, so a test reading through a pipe sees "ready" before the program
// goes on to wait.
void print(const std::string& line) {
    std::cout << line << std::endl;
}

int sockets() {
    const Handle listener = platform::open_listener(false);
    const unsigned short port = listen_on_loopback(listener);
    print(std::string("listener ") + (inheritable(listener) ? "inherited" : "private"));

    platform::Wakeup wakeup;
    // Nothing has connected and nothing was raised, so this should run out its 100 ms and print
    // "idle 00", one digit for each source.
    const platform::Ready idle = platform::wait(listener, wakeup, 100ms);
    print("idle " + std::to_string(idle.listener) + std::to_string(idle.wakeup));
    print(std::string("nothing waiting ") +
          (platform::accept_connection(listener).result == platform::AcceptResult::nothing
               ? "nothing"
               : "other"));

    const SOCKET client = connect_to(port);
    // Waiting does not take the connection off the queue: accept_one waits on the same listener
    // again and must find it still pending.
    const platform::Ready incoming = platform::wait(listener, wakeup, 10s);
    print("connection " + std::to_string(incoming.listener) + std::to_string(incoming.wakeup));
    const Handle connection = accept_one(listener, wakeup);
    print(std::string("accepted ") + (inheritable(connection) ? "inherited " : "private ") +
          receive_mode(connection));

    // Raised twice but cleared once below: the "cleared" line shows whether a single clear undoes
    // both.
    wakeup.raise();
    wakeup.raise();
    const platform::Ready raised = platform::wait(std::nullopt, wakeup, 10s);
    print("raised " + std::to_string(raised.listener) + std::to_string(raised.wakeup));
    // A zero timeout only polls. It shows whether the wake-up stays raised after an earlier wait
    // has already reported it.
    const platform::Ready still = platform::wait(listener, wakeup, 0ms);
    print("still raised " + std::to_string(still.wakeup));
    wakeup.clear();
    const platform::Ready cleared = platform::wait(listener, wakeup, 100ms);
    print("cleared " + std::to_string(cleared.listener) + std::to_string(cleared.wakeup));

    // A reader blocked on a connection whose client stays silent and open.
    BlockedReader reader{connection};
    check(platform::spawn_detached(read_once, &reader, 1 << 16), "spawn");
    // This wait should time out. It gives the thread time to enter recv and shows that the later
    // wake-up comes from the cut, not from something before it.
    const bool woke_early = WaitForSingleObject(reader.woke, 300) == WAIT_OBJECT_0;
    platform::cut(connection);
    const bool woke = WaitForSingleObject(reader.woke, 10000) == WAIT_OBJECT_0;
    char byte;
    // The client's recv gives 0 when the connection ended in order, and -1 on a reset or after its
    // 10 s timeout.
    print(std::string("cut ") + (woke_early ? "early " : "") + (woke ? "woke " : "blocked ") +
          "client got " + std::to_string(recv(client, &byte, 1, 0)));
    platform::close(connection);
    closesocket(client);

    // drain: at its limit the rest stays unread; without data it ends at its time.
    const SOCKET sender = connect_to(port);
    const Handle drained = accept_one(listener, wakeup);
    const std::string block(65536, 'x');
    check(send(sender, block.data(), static_cast<int>(block.size()), 0) ==
              static_cast<int>(block.size()),
          "send");
    // The limit of 1000 is far below the 65536 bytes sent, so the recv after it should still find
    // data; its 2 s timeout keeps a wrong result from hanging the test.
    platform::drain(drained, 10s, 1000);
    receive_timeout(socket_of(drained), 2000);
    char rest[16];
    print("drain limit left " +
          std::string(recv(socket_of(drained), rest, sizeof rest, 0) > 0 ? "data" : "nothing"));
    // The limit is now 1073741824 bytes, more than was ever sent, and the sender is still open, so
    // only the time can end this drain.
    platform::drain(drained, 1s, std::size_t(1) << 30);
    print("drain read on to the time");
    // Ends the sender's stream without closing its socket, so the next drain can finish at the end
    // of the data, long before its 60 s.
    shutdown(sender, SD_SEND);
    platform::drain(drained, 60s, std::size_t(1) << 30);
    print("drain ended at the close");
    platform::close(drained);
    closesocket(sender);
    platform::close(listener);

    StackProbe stack;
    // Asks for 1 << 20, which is 1048576, to be compared with the reserved size printed below.
    check(platform::spawn_detached(measure_stack, &stack, 1 << 20), "spawn");
    check(WaitForSingleObject(stack.ran, 10000) == WAIT_OBJECT_0, "thread start");
    print("thread stack " + std::to_string(stack.reserved));

    std::tm now = platform::utc_now();
    // _mkgmtime reads the fields as UTC, where mktime would apply the local time zone. It may
    // adjust its argument, so `now` is not const.
    print("utc " + std::to_string(_mkgmtime(&now)));
    return 0;
}

int file(const std::wstring& path) {
    auto opened = platform::RegularFile::open(path);
    if (!opened) {
        print("none");
        return 0;
    }
    // The file is read through a moved object after the original is destroyed, which shows that
    // the move hands over the open file and that the destructor does not close it.
    platform::RegularFile moved = std::move(*opened);
    opened.reset();
    std::string content;
    // Three bytes force several reads: a content of 7 bytes arrives as 3, 3 and 1, and the read
    // that returns 0 ends the loop.
    char piece[3];
    while (const std::size_t got = moved.read(piece, sizeof piece)) content.append(piece, got);
    print("size " + std::to_string(moved.size()) + " " + content);
    return 0;
}

int inherit(const std::wstring& self) {
    const Handle listener = platform::open_listener(false);
    const unsigned short port = listen_on_loopback(listener);
    platform::Wakeup wakeup;
    const SOCKET client = connect_to(port);
    const Handle connection = accept_one(listener, wakeup);
    // A socket made the ordinary way is inheritable: it shows whether sockets reach a child here.
    const SOCKET ordinary = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    check(ordinary != INVALID_SOCKET, "socket");
    // Set explicitly, so that this comparison socket is inheritable whatever the default is.
    check(SetHandleInformation(reinterpret_cast<HANDLE>(ordinary), HANDLE_FLAG_INHERIT,
                               HANDLE_FLAG_INHERIT),
          "SetHandleInformation");

    // The quotes keep a program path with blanks as one argument. The values follow in decimal, as
    // handles() parses them, and its answers come in the same order: ordinary, listener,
    // connection, wake-up.
    std::wstring line = L"\"" + self + L"\" handles";
    for (const Handle handle : {Handle(ordinary), listener, connection, wakeup.handle()})
        line += L" " + std::to_wstring(handle);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
    // TRUE passes on every inheritable handle, so each handle's own flag decides what the child
    // gets.
    check(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                         &startup, &started),
          "CreateProcess");
    check(WaitForSingleObject(started.hProcess, 60000) == WAIT_OBJECT_0, "child");
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    closesocket(ordinary);
    closesocket(client);
    platform::close(connection);
    platform::close(listener);
    return 0;
}

// A handle value names the same object in a child that inherited it; anything else is not open
// there (the child opens nothing before this look).
int handles(const std::vector<std::wstring>& values) {
    std::string line;
    for (const std::wstring& value : values) {
        DWORD flags = 0;
        // The call fails for a value that is not an open handle in this process, and that failure
        // is the answer "absent".
        const bool present =
            GetHandleInformation(reinterpret_cast<HANDLE>(std::stoull(value)), &flags) != 0;
        line += line.empty() ? "" : " ";
        line += present ? "present" : "absent";
    }
    print(line);
    return 0;
}

int interrupt() {
    platform::Interrupt interrupt;
    // Printed only once the Interrupt object exists, since the test may send Ctrl+C as soon as it
    // reads this line.
    print("ready");
    interrupt.wait();
    print("interrupted");
    return 0;
}

}  // namespace

// The wide entry point receives the arguments as UTF-16, so a path outside the ANSI code page
// survives.
int wmain(int argc, wchar_t* argv[]) {
    std::vector<std::wstring> a(argv + 1, argv + argc);
    try {
        if (a.size() == 1 && a[0] == L"sockets") return sockets();
        if (a.size() == 2 && a[0] == L"file") return file(a[1]);
        if (a.size() == 1 && a[0] == L"inherit")
            return inherit(quolt::files::executable_path().wstring());
        // Needs at least one value: `handles` alone falls through to the unknown command and
        // returns 2.
        if (a.size() > 1 && a[0] == L"handles") return handles({a.begin() + 1, a.end()});
        if (a.size() == 1 && a[0] == L"interrupt") return interrupt();
    } catch (const quolt::OsError& failure) {
        // Goes to standard output, so the message becomes part of the lines the test compares.
        std::cout << failure.what() << std::endl;
        return 1;
    }
    std::cerr << "unknown probe command\n";
    return 2;
}
