// The POSIX side of platform.hpp.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "../platform.hpp"
#include "quolt/errors.hpp"

namespace quolt::setup::platform {

namespace {

using Clock = std::chrono::steady_clock;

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

// While a password is read without echo, the signals that end a program put the terminal back
// first: an operator who presses Ctrl-C at the prompt must not be left typing blind. The state
// lives here for the handler; one prompt is read at a time.
constexpr std::array kInterruptions = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
int quiet_terminal = -1;
termios terminal_mode{};
std::array<struct sigaction, kInterruptions.size()> previous_actions{};
std::array<bool, kInterruptions.size()> caught{};

extern "C" void restore_echo_and_reraise(int signal) {
    const int saved_errno = errno;
    ::tcsetattr(quiet_terminal, TCSAFLUSH, &terminal_mode);
    // The program's own disposition takes the signal from here: it ends the program, or its
    // handler runs once this one returns.
    for (std::size_t i = 0; i < kInterruptions.size(); ++i) {
        if (kInterruptions[i] == signal) ::sigaction(signal, &previous_actions[i], nullptr);
    }
    ::raise(signal);
    errno = saved_errno;
}

void catch_interruptions(int fd, const termios& mode) {
    quiet_terminal = fd;
    terminal_mode = mode;
    struct sigaction catcher {};
    catcher.sa_handler = restore_echo_and_reraise;
    sigemptyset(&catcher.sa_mask);
    // No SA_RESTART: an interrupted read ends instead of going on with echo back on.
    catcher.sa_flags = 0;
    for (std::size_t i = 0; i < kInterruptions.size(); ++i) {
        ::sigaction(kInterruptions[i], nullptr, &previous_actions[i]);
        // A signal that the program ignores stays ignored.
        caught[i] = previous_actions[i].sa_handler != SIG_IGN;
        if (caught[i]) ::sigaction(kInterruptions[i], &catcher, nullptr);
    }
}

void release_interruptions() {
    for (std::size_t i = 0; i < kInterruptions.size(); ++i) {
        if (caught[i]) ::sigaction(kInterruptions[i], &previous_actions[i], nullptr);
        caught[i] = false;
    }
}

}  // namespace

std::filesystem::path account_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        throw OsError("cannot find the home folder of the current user");
    }
    return found->pw_dir;
}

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
            if (errno != EINPROGRESS) {
                error = errno;
                continue;
            }
            pollfd waiting{socket.get(), POLLOUT, 0};
            int ready = 0;
            do {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                ready = ::poll(&waiting, 1, static_cast<int>(std::max<long long>(0, left.count())));
            } while (ready < 0 && errno == EINTR);
            if (ready == 0) throw TimeoutError(name + ": connecting to " + where + " timed out");
            if (ready < 0) {
                error = errno;
                continue;
            }
            socklen_t size = sizeof error;
            if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
            if (error != 0) continue;
        }
        ::fcntl(socket.get(), F_SETFL, flags);
        // Commands are short request-reply exchanges: small packets go out at once.
        int on = 1;
        ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return socket.release();
    }
    throw OsError(name + ": cannot connect to " + where + ": " + std::strerror(error));
}

void close_socket(Socket socket) {
    ::close(socket);
}

void shutdown_socket(Socket socket) {
    ::shutdown(socket, SHUT_RDWR);
}

bool without_echo(std::FILE* in, const std::function<void()>& read) {
    const int fd = ::fileno(in);
    termios saved{};
    if (fd < 0 || ::isatty(fd) != 1 || ::tcgetattr(fd, &saved) != 0) {
        read();
        return false;
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    catch_interruptions(fd, saved);
    if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
        release_interruptions();
        read();
        return false;
    }
    auto restore = [&] {
        ::tcsetattr(fd, TCSAFLUSH, &saved);
        release_interruptions();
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

void secure_zero(std::string& secret) {
    ::explicit_bzero(secret.data(), secret.size());
}

}  // namespace quolt::setup::platform
