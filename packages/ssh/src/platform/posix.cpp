// The POSIX side of platform.hpp.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform.hpp"
#include "quolt/errors.hpp"

namespace quolt::ssh::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor, so that each `continue` or throw in connect_tcp closes the failed attempt's
// socket.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace

std::filesystem::path account_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no size, hence the fallback of 16384 bytes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 even when the user has no entry, and only the null result tells that
    // case apart.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        throw OsError("cannot find the home folder of the current user");
    }
    // pw_dir points into `buffer`; building the returned path copies the text before the buffer is
    // freed.
    return found->pw_dir;
}

// Tries the resolved addresses in order and returns the first that connects. They share one
// deadline, and when all fail the message carries the last recorded error.
Socket connect_tcp(const std::string& name, const std::string& host, int port,
                   std::chrono::milliseconds limit) {
    const std::string where = host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) throw OsError(name + ": cannot resolve " + host + ": " + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    const auto deadline = Clock::now() + limit;
    int error = ECONNREFUSED;
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        // Not inherited: a child started later must not keep the connection open.
        Descriptor socket(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC,
                                   address->ai_protocol));
        if (socket.get() < 0) {
            error = errno;
            continue;
        }
        // Non-blocking only while connecting, so that the wait has a limit.
        int flags = ::fcntl(socket.get(), F_GETFL);
        ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
        if (::connect(socket.get(), address->ai_addr, address->ai_addrlen) != 0) {
            // EINPROGRESS is the normal answer of a non-blocking connect still under way; any
            // other error moves on to the next address.
            if (errno != EINPROGRESS) {
                error = errno;
                continue;
            }
            pollfd waiting{socket.get(), POLLOUT, 0};
            int ready = 0;
            do {
                // Worked out again on each pass, so that signals cannot stretch the wait. The
                // floor of 0 matters because poll takes a negative time as no limit.
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                ready = ::poll(&waiting, 1, static_cast<int>(std::max<long long>(0, left.count())));
            } while (ready < 0 && errno == EINTR);
            // The shared deadline is used up, so the remaining addresses are not tried.
            if (ready == 0) throw TimeoutError(name + ": connecting to " + where + " timed out");
            if (ready < 0) {
                error = errno;
                continue;
            }
            // Poll returning says only that the attempt has ended; SO_ERROR says how, with 0
            // meaning connected.
            socklen_t size = sizeof error;
            if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
            if (error != 0) continue;
        }
        ::fcntl(socket.get(), F_SETFL, flags);
        // Commands are short request-reply exchanges: small packets go out at once.
        int on = 1;
        ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The caller owns the socket from here; without release() the destructor would close it on
        // return.
        return socket.release();
    }
    throw OsError(name + ": cannot connect to " + where + ": " + std::strerror(error));
}

void close_socket(Socket socket) {
    ::close(socket);
}

// The descriptor stays open, so its number cannot be reused under a thread still blocked on it;
// close_socket must still follow.
void shutdown_socket(Socket socket) {
    ::shutdown(socket, SHUT_RDWR);
}

}  // namespace quolt::ssh::platform

namespace quolt::ssh {

// Unlike a plain memset, explicit_bzero is not optimised away when the string is never read again.
// The string keeps its length, now filled with zero bytes.
void secure_zero(std::string& secret) {
    ::explicit_bzero(secret.data(), secret.size());
}

}  // namespace quolt::ssh
