#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform.hpp"
#include "quolt/errors.hpp"

namespace quolt::worker::platform {

namespace {

volatile sig_atomic_t interrupt_seen = 0;
int end_of_input = -1;  // the null device, put in place of standard input at a Ctrl-C

extern "C" void note_interrupt(int) {
    const int saved_errno = errno;
    interrupt_seen = 1;
    // A read of the owner's answer that was about to start is too late to be cut short by the
    // signal; at the end of its input it returns at once instead of waiting for good.
    if (end_of_input >= 0) ::dup2(end_of_input, STDIN_FILENO);
    errno = saved_errno;
}

}  // namespace

void catch_interrupts() {
    end_of_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a read that waits for the owner's answer returns at once
    ::sigaction(SIGINT, &action, nullptr);
}

bool interrupted() {
    return interrupt_seen != 0;
}

std::FILE* take_standard_output() {
    std::fflush(stdout);
    const int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) throw OsError(std::string("standard output: ") + std::strerror(errno));
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        const int saved = errno;
        ::close(copy);
        throw OsError(std::string("standard output: ") + std::strerror(saved));
    }
    std::FILE* stream = ::fdopen(copy, "w");
    if (stream == nullptr) {
        const int saved = errno;
        ::close(copy);
        throw OsError(std::string("standard output: ") + std::strerror(saved));
    }
    ::signal(SIGPIPE, SIG_IGN);
    return stream;
}

}  // namespace quolt::worker::platform
