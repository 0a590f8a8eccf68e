/*
 * Carries out the store's file operations with POSIX calls and turns their failures into an
 * OsError with the path and the system's message.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <quolt/errors.hpp>
#include <string>

#include "platform.hpp"

namespace quolt::store::platform {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, int error) {
    throw OsError(path.string() + ": " + std::strerror(error));
}

}  // namespace

void restrict_folder(const std::filesystem::path& folder) {
    if (::chmod(folder.c_str(), 0700) != 0) fail(folder, errno);
}

void write_file(const std::filesystem::path& path, std::string_view data, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) fail(path, errno);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // A signal came before any byte was written, so the same piece is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved before close() can change it; a write of 0 bytes sets none, so EIO is
            // reported.
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            fail(path, error);
        }
        done += static_cast<std::size_t>(n);
    }
    // On Linux an interrupted close() has already released the descriptor, so EINTR is no failure
    // here.
    if (::close(fd) != 0 && errno != EINTR) fail(path, errno);
}

void replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) fail(to, errno);
}

}  // namespace quolt::store::platform
