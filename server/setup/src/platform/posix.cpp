// The POSIX side of platform.hpp.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "../platform.hpp"

namespace quolt::setup::platform {

namespace {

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

}  // namespace quolt::setup::platform
