// The Windows side of platform.hpp.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform.hpp"
#include "quolt/errors.hpp"
#include "quolt/win32.hpp"

// Opens, shuts down and closes TCP sockets through Winsock, finds the user's profile folder and
// wipes secrets from memory. A connection starts Winsock if needed, resolves the host, then tries
// its addresses in turn until one connects. The raw handle then belongs to the caller, who may
// shut it down from another thread but must still close it. Failures surface as OsError, or as
// TimeoutError when the time for connecting runs out. The check below stops the build if the
// header's Socket type drifts from SOCKET.
static_assert(std::is_same_v<quolt::ssh::Socket, SOCKET>);

namespace quolt::ssh::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Closes the socket on each `continue` or throw in connect_tcp, so an address that fails leaves no
// handle behind.
class OwnedSocket {
  public:
    explicit OwnedSocket(SOCKET socket) : socket_(socket) {}
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    ~OwnedSocket() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    }
    SOCKET get() const { return socket_; }
    // Leaves INVALID_SOCKET behind, so the destructor does not close a handle that the caller now
    // owns.
    SOCKET release() { return std::exchange(socket_, INVALID_SOCKET); }

  private:
    SOCKET socket_;
};

// Windows Sockets work only after WSAStartup; the program keeps them for its whole run.
void start_sockets(const std::string& name) {
    // The static runs WSAStartup once, even when threads race to connect first. A failure is kept
    // too: later calls throw the same error without another try.
    static const int started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) throw OsError(name + ": " + win32::system_message(started));
}

}  // namespace

std::filesystem::path account_home() {
    PWSTR folder = nullptr;
    const HRESULT result =
        ::SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &folder);
    // Takes ownership before the result is checked, so the buffer is freed on the throw as well; a
    // null pointer is skipped.
    std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owned(folder, ::CoTaskMemFree);
    if (FAILED(result) || folder == nullptr) {
        throw OsError("cannot find the home folder of the current user");
    }
    return std::filesystem::path(folder);
}

Socket connect_tcp(const std::string& name, const std::string& host, int port,
                   std::chrono::milliseconds limit) {
    start_sockets(name);
    const std::string where = host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        throw OsError(name + ": cannot resolve " + host + ": " + win32::system_message(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    // One deadline for all addresses together, counted from the end of name resolution: time spent
    // on the first address is gone for the next.
    const auto deadline = Clock::now() + limit;
    // Overwritten by each address that fails, so the final message reports the last failure; this
    // value stands only if the list is empty.
    int error = WSAECONNREFUSED;
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        // Not inherited: a child started later must not keep the connection open.
        OwnedSocket socket(::WSASocketW(address->ai_family, address->ai_socktype,
                                        address->ai_protocol, nullptr, 0,
                                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
        if (socket.get() == INVALID_SOCKET) {
            error = ::WSAGetLastError();
            continue;
        }
        // Non-blocking only while connecting, so that the wait has a limit.
        u_long non_blocking = 1;
        ::ioctlsocket(socket.get(), FIONBIO, &non_blocking);
        if (::connect(socket.get(), address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
            error = ::WSAGetLastError();
            if (error != WSAEWOULDBLOCK) continue;
            // A refused connection shows in the exception set, an established one in the write
            // set.
            fd_set writable;
            fd_set failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(socket.get(), &writable);
            FD_SET(socket.get(), &failed);
            // Clamped at zero because a negative wait is invalid; with zero, select only polls.
            // With 2,500,000 microseconds left, the wait below becomes 2 s and 500,000
            // microseconds.
            const auto left = std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now())
                       .count());
            timeval wait{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
            // Winsock ignores the first argument. A timeout ends the whole attempt, since no time
            // remains for further addresses.
            const int ready = ::select(0, nullptr, &writable, &failed, &wait);
            if (ready == 0) throw TimeoutError(name + ": connecting to " + where + " timed out");
            if (ready == SOCKET_ERROR) {
                error = ::WSAGetLastError();
                continue;
            }
            int size = sizeof error;
            // Replaces WSAEWOULDBLOCK with the real outcome: 0 once connected, otherwise the
            // reason for the refusal.
            if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                             &size) != 0) {
                error = ::WSAGetLastError();
            }
            if (error != 0) continue;
        }
        u_long blocking = 0;
        ::ioctlsocket(socket.get(), FIONBIO, &blocking);
        // Commands are short request-reply exchanges: small packets go out at once.
        BOOL on = TRUE;
        ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                     sizeof on);
        return socket.release();
    }
    throw OsError(name + ": cannot connect to " + where + ": " +
                  win32::system_message(static_cast<unsigned long>(error)));
}

void close_socket(Socket socket) {
    ::closesocket(socket);
}

// Ends both directions but keeps the handle valid: the SFTP watchdog calls this from its own
// thread to wake a blocked call, and the session closes the socket later.
void shutdown_socket(Socket socket) {
    ::shutdown(socket, SD_BOTH);
}

}  // namespace quolt::ssh::platform

// Beside the socket calls rather than in the session: the Windows probe links this file alone.
namespace quolt::ssh {

// SecureZeroMemory is used because a compiler may drop a plain memset on a buffer that is not read
// again. The string keeps its length, now filled with zero bytes.
void secure_zero(std::string& secret) {
    ::SecureZeroMemory(secret.data(), secret.size());
}

}  // namespace quolt::ssh
