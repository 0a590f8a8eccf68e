// The POSIX half of the child-process facility: posix_spawn with every descriptor above 2 closed
// in the child, so that a descriptor another thread has just opened (and not yet marked
// close-on-exec) never leaks; our ends of the pipes are non-blocking and polled with deadlines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <quolt/errors.hpp>
#include <thread>
#include <utility>

#include "process_impl.hpp"

extern char** environ;

namespace quolt::process {

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
    throw OsError(what + ": " + std::strerror(error));
}

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

int decode_status(int raw) {
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// A write that never raises SIGPIPE: the signal is blocked for this thread during the call, and
// the one the call raised is taken back before the old mask returns. errno is the call's own.
ssize_t write_quietly(int fd, std::string_view data) {
    sigset_t pipe_only;
    sigset_t old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t written = ::write(fd, data.data(), data.size());
    const int error = errno;
    if (written < 0 && error == EPIPE && !was_pending) {
        const timespec zero{};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return written;
}

// At most this many reads of 64 KiB each time a pipe is emptied into its kept end.
constexpr int drain_reads = 16;

// Without a process descriptor (an old kernel), the child's end is noticed by looking this often.
constexpr int exit_check_ms = 10;

class PosixChild final : public Child::Impl {
  public:
    explicit PosixChild(const Command& command)
        : program_(command.arguments.at(0)), keep_(command.keep) {
        std::vector<std::string> environment;
        for (const auto& [name, value] : command.environment)
            environment.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> arguments = command.arguments;
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);

        // Close-on-exec from the start: a child that another thread starts meanwhile must not
        // hold our pipes open.
        Fd child_ends[3];
        const Stream streams[3] = {command.input, command.output, command.error};
        Fd* ours[3] = {&in_, &out_, &err_};
        for (int fd = 0; fd < 3; ++fd) {
            if (streams[fd] != Stream::pipe) continue;
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe", errno);
            const bool child_reads = fd == 0;
            *ours[fd] = Fd(child_reads ? ends[1] : ends[0]);
            child_ends[fd] = Fd(child_reads ? ends[0] : ends[1]);
            ::fcntl(ours[fd]->get(), F_SETFL, O_NONBLOCK);
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd < 3; ++fd) {
            if (child_ends[fd]) {
                posix_spawn_file_actions_adddup2(&actions, child_ends[fd].get(), fd);
            } else {
                posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                                 fd == 0 ? O_RDONLY : O_WRONLY, 0);
            }
        }
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        // The child starts with no blocked signals and default actions: this process may ignore
        // SIGPIPE or block signals in the starting thread.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t signals;
        sigemptyset(&signals);
        posix_spawnattr_setsigmask(&attributes, &signals);
        sigfillset(&signals);
        posix_spawnattr_setsigdefault(&attributes, &signals);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const int rc =
            ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) fail(program_, rc);
        // A descriptor that becomes readable when the child ends; close-on-exec by itself.
        pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    }

    ~PosixChild() override {
        in_.reset();  // a child that waits for more input sees its end
        try {
            kill();
        } catch (const OsError&) {
            // Nothing more can be done from a destructor: the system refused even to poll.
        }
    }

    void write(std::string_view data, Deadline deadline) override {
        if (!in_) throw OsError(program_ + ": standard input is closed");
        while (!data.empty()) {
            const ssize_t written = write_quietly(in_.get(), data);
            if (written > 0) {
                data.remove_prefix(static_cast<std::size_t>(written));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                poll_round(want_input, deadline);
            } else if (errno != EINTR) {
                fail(program_, errno);
            }
        }
    }

    void close_input() override { in_.reset(); }

    std::string read(Deadline deadline) override {
        if (!output_.empty()) return std::exchange(output_, {});
        char buffer[65536];
        while (out_) {
            const ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
            if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
            if (n == 0) {
                out_.reset();
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                poll_round(want_output, deadline);
            } else if (errno != EINTR) {
                fail(program_, errno);
            }
        }
        return {};
    }

    int wait(Deadline deadline) override {
        for (;;) {
            drain(out_, output_);
            if (const auto ended = status()) {
                drain(err_, error_);  // what is in the pipes already; nobody waits for the rest
                return *ended;
            }
            if (abandoned_) throw OsError(program_ + ": the program could not be stopped");
            if (Clock::now() >= deadline) throw TimeoutError(program_ + ": no answer in time");
            poll_round(want_exit | (out_ ? want_output : 0), deadline);
        }
    }

    std::optional<int> status() override {
        const std::lock_guard hold(reaping_);
        if (!status_ && !abandoned_) {
            int raw = 0;
            pid_t reaped;
            while ((reaped = ::waitpid(pid_, &raw, WNOHANG)) < 0 && errno == EINTR) {
            }
            if (reaped == pid_) status_ = decode_status(raw);
        }
        return status_;
    }

    void kill() override {
        if (status() || abandoned_) return;
        ::kill(pid_, SIGKILL);
        try {
            wait(deadline_in(std::chrono::seconds(2)));
        } catch (const TimeoutError&) {
            // A program that has become another user (pkexec once it is root) ignores our
            // signal: it is reaped whenever it ends.
            reap_in_background();
        }
    }

    void signal(Signal which) override {
        // Held across the signal, so that the child cannot be reaped between the look and it.
        const std::lock_guard hold(reaping_);
        if (status_ || abandoned_) return;
        ::kill(pid_, which == Signal::interrupt ? SIGINT : SIGKILL);
    }

    void detach() override {
        in_.reset();
        out_.reset();
        err_.reset();
        if (!status()) reap_in_background();
    }

    const std::string& output() const override { return output_; }
    const std::string& error_output() const override { return error_; }

  private:
    enum : int { want_input = 1, want_output = 2, want_exit = 4 };

    void reap_in_background() {
        const std::lock_guard hold(reaping_);
        abandoned_ = true;
        std::thread([pid = pid_] { ::waitpid(pid, nullptr, 0); }).detach();
    }

    // Reads what the pipe holds now into `kept` (its end, keep_ bytes); closes it at its end. A
    // child that writes without pause still lets the caller look at its deadline now and then.
    void drain(Fd& fd, std::string& kept) {
        char buffer[65536];
        for (int reads = 0; fd && reads < drain_reads; ++reads) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                keep_tail(kept, std::string_view(buffer, static_cast<std::size_t>(n)), keep_);
            } else if (n == 0) {
                fd.reset();
            } else if (errno != EINTR) {
                return;  // EAGAIN: nothing more now
            }
        }
    }

    // Waits until what is wanted may have become ready, the error output being read meanwhile.
    // TimeoutError when the deadline passes with nothing ready.
    void poll_round(int wants, Deadline deadline) {
        pollfd fds[4];
        nfds_t count = 0;
        if (err_) fds[count++] = {err_.get(), POLLIN, 0};
        if ((wants & want_input) && in_) fds[count++] = {in_.get(), POLLOUT, 0};
        if ((wants & want_output) && out_) fds[count++] = {out_.get(), POLLIN, 0};
        const bool exit_by_fd = (wants & want_exit) && pidfd_;
        if (exit_by_fd) fds[count++] = {pidfd_.get(), POLLIN, 0};

        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        long long timeout = std::max<long long>(left.count(), 0);
        if ((wants & want_exit) && !pidfd_) timeout = std::min<long long>(timeout, exit_check_ms);
        timeout = std::min<long long>(timeout, std::numeric_limits<int>::max());
        const int ready = ::poll(fds, count, static_cast<int>(timeout));
        if (ready < 0 && errno != EINTR) fail("poll", errno);
        bool other_ready = false;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == err_.get()) {
                drain(err_, error_);
            } else {
                other_ready = true;
            }
        }
        if (other_ready || ready < 0) return;
        if ((wants & want_exit) && status()) return;
        if (Clock::now() >= deadline) throw TimeoutError(program_ + ": no answer in time");
    }

    std::string program_;
    std::size_t keep_;
    pid_t pid_ = -1;
    Fd pidfd_;
    Fd in_, out_, err_;
    // Whether the child has been reaped, or left to a thread that reaps it: taken by signal() and
    // by whatever reaps, since the child's number is ours to signal only until then.
    std::mutex reaping_;
    std::optional<int> status_;
    bool abandoned_ = false;
    std::string output_, error_;
};

}  // namespace

Environment current_environment() {
    Environment environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return environment;
}

std::unique_ptr<Child::Impl> start(const Command& command) {
    if (command.arguments.empty()) throw OsError("No program to start");
    return std::make_unique<PosixChild>(command);
}

}  // namespace quolt::process
