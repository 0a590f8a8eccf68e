#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <quolt/errors.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform.hpp"

extern char** environ;

namespace quolt::tunnel {

namespace fs = std::filesystem;

bool helper_trusted(const fs::path& helper) {
    struct stat info {};
    if (::stat(helper.c_str(), &info) != 0) return false;
    return S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & 022) == 0;
}

namespace platform {

namespace {

[[noreturn]] void fail_errno(const std::string& what, int error) {
    throw OsError(what + ": " + std::strerror(error));
}

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

Pipe make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail_errno("pipe", errno);
    Pipe pipe{Fd(ends[0]), Fd(ends[1])};
    ::fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK);
    return pipe;
}

struct Finished {
    int status = 0;  // the exit status, or 128 + the signal that ended the child
    std::string error_output;
};

// Reads what the pipe holds now; false once the writer has closed it.
bool drain(int fd, std::string* into) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (into) {
                into->append(buffer, static_cast<std::size_t>(n));
                // Only the end is ever shown: keep the last 64 KiB of a chatty child.
                constexpr std::size_t keep = 65536;
                if (into->size() > 2 * keep) into->erase(0, into->size() - keep);
            }
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Starts `arguments` (the program found on the search path, no shell) with its standard output
// and error captured, and waits at most `limit` for it to end.
Finished run(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) fail_errno(arguments[0], rc);
    out.write.reset();
    err.write.reset();

    Finished finished;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool out_open = true;
    bool err_open = true;
    for (;;) {
        int raw = 0;
        const pid_t reaped = ::waitpid(pid, &raw, WNOHANG);
        if (reaped == pid) {
            // Whatever is still in the pipes; a grandchild that keeps them open is not waited for.
            if (out_open) drain(out.read.get(), nullptr);
            if (err_open) drain(err.read.get(), &finished.error_output);
            finished.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return finished;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ::kill(pid, SIGKILL);
            // Once pkexec has become root it cannot be killed by us, nor waited for here: a
            // thread of its own reaps it whenever it ends.
            std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
            throw TimeoutError("Время ожидания системного помощника истекло");
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (out_open) fds[count++] = {out.read.get(), POLLIN, 0};
        if (err_open) fds[count++] = {err.read.get(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // Short waits: the child's end is seen by polling waitpid, not by the pipes.
        const int wait = static_cast<int>(std::clamp<long long>(left.count(), 1, 20));
        if (::poll(fds, count, wait) < 0 && errno != EINTR) fail_errno("poll", errno);
        if (out_open) out_open = drain(out.read.get(), nullptr);
        if (err_open) err_open = drain(err.read.get(), &finished.error_output);
    }
}

}  // namespace

void run_privileged(Action action, const fs::path& profile_file, const Privileged& privileged) {
    if (!helper_trusted(privileged.helper)) throw NotFound(std::string(helper_missing));
    const Finished finished =
        run({privileged.pkexec, privileged.python.string(), privileged.helper.string(),
             std::string(action_name(action)), profile_file.string()},
            privileged.limit);
    if (finished.status != 0) {
        throw OsError(std::string(operation_failed) +
                      text_tail(finished.error_output, error_tail_length));
    }
}

bool interface_up(std::string_view profile_id, std::string_view, const StateQuery& query) {
    std::error_code ignored;
    return fs::exists(query.net_folder / std::string(profile_id), ignored);
}

std::optional<fs::path> happ_client() {
    const char* search = std::getenv("PATH");
    if (search == nullptr) return std::nullopt;
    std::string_view rest = search;
    for (;;) {
        const std::size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        // An empty entry would mean the current folder: never a place to start programs from.
        if (!folder.empty()) {
            const fs::path candidate = fs::path(std::string(folder)) / "happ";
            struct stat info {};
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace platform

}  // namespace quolt::tunnel
