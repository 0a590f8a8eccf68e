#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform.hpp"
#include "quolt/errors.hpp"

namespace quolt::worker::platform {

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
