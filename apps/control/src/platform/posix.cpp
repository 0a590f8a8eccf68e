/*
 * Implements the platform layer with Linux system calls on plain file descriptors, each made
 * close-on-exec by the call that creates it. An accept loop sleeps in wait, takes connections with
 * accept_connection, and is woken from other threads through a Wakeup. Failures to set something
 * up or to read a file throw OsError, while wait and drain simply return. Interrupt keeps its pipe
 * in process-wide state, so only one may exist at a time.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <quolt/errors.hpp>
#include <string>

#include "platform.hpp"

namespace quolt::control::platform {

namespace {

// Reads errno, so it must be called straight after the call that failed.
[[noreturn]] void fail(const std::string& what) {
    throw OsError(what + ": " + std::strerror(errno));
}

// A negative number means forever to poll, so a timeout already past, such as -5 ms, becomes 0.
// The upper bound, about 12 days, keeps the value within an int.
int milliseconds_or_forever(std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout) return -1;
    constexpr long long longest = 1 << 30;
    return static_cast<int>(std::clamp<long long>(timeout->count(), 0, longest));
}

}  // namespace

Handle open_listener(bool ipv6) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) fail("socket");
    return fd;
}

Accepted accept_connection(Handle listener) {
    while (true) {
        // On Linux the new socket does not inherit the listener's non-blocking mode, so reads on
        // it block.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return {AcceptResult::accepted, fd};
        switch (errno) {
            case EINTR:
                continue;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                // Kept apart from nothing because the connection may still be queued: a caller
                // that waited on the listener again at once would wake at once and spin.
                return {AcceptResult::out_of_descriptors, -1};
            default:
                // EAGAIN, and a client that went away before we took it (ECONNABORTED, EPROTO...).
                return {AcceptResult::nothing, -1};
        }
    }
}

void close(Handle handle) {
    ::close(handle);
}

// Closing instead would free the descriptor's number for reuse while another thread still reads
// from it.
void cut(Handle connection) {
    ::shutdown(connection, SHUT_RDWR);
}

Wakeup::Wakeup() {
    int ends[2];
    // Both ends are non-blocking: raise must not hang on a full pipe, and clear relies on the read
    // failing once the pipe is empty.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe");
    read_end_ = ends[0];
    write_end_ = ends[1];
}

Wakeup::~Wakeup() {
    ::close(read_end_);
    ::close(write_end_);
}

void Wakeup::raise() {
    const char byte = 0;
    // A full pipe is raised already.
    while (::write(write_end_, &byte, 1) < 0 && errno == EINTR) {
    }
}

// Several raises collapse into one wake-up. Clear first and look at the changed state afterwards;
// the other way round, a raise between the two would be lost.
void Wakeup::clear() {
    std::array<char, 256> sink;
    while (true) {
        const ssize_t got = ::read(read_end_, sink.data(), sink.size());
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        return;
    }
}

Ready wait(std::optional<Handle> listener, const Wakeup& wakeup,
           std::optional<std::chrono::milliseconds> timeout) {
    // poll skips an entry with a negative descriptor and leaves its revents at 0, so -1 stands for
    // no listener.
    std::array<pollfd, 2> watch{{{wakeup.handle(), POLLIN, 0}, {listener.value_or(-1), POLLIN, 0}}};
    const int ready = ::poll(watch.data(), watch.size(), milliseconds_or_forever(timeout));
    // A signal looks the same as a timeout here, so the caller must be ready for an early return
    // with nothing set.
    if (ready <= 0) return {};
    // Errors and hang-ups count as ready too, not only POLLIN.
    return {watch[1].revents != 0, watch[0].revents != 0};
}

void drain(Handle connection, std::chrono::milliseconds time, std::size_t limit) {
    // Fixed once, so a client that sends a byte now and then cannot extend the time.
    const auto deadline = std::chrono::steady_clock::now() + time;
    std::array<char, 16384> sink;
    // The limit is checked between reads, so the last one may pass it: with a limit of 20000, two
    // full reads discard 32768 bytes.
    for (std::size_t drained = 0; drained < limit;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd watch{connection, POLLIN, 0};
        // The socket may be blocking, so recv is called only after poll reports something;
        // otherwise it could outlast the deadline.
        const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t got = ::recv(connection, sink.data(), sink.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        drained += static_cast<std::size_t>(got);
    }
}

namespace {

// Lives on the heap because spawn_detached may return before the new thread has read it.
struct ThreadStart {
    void (*body)(void*);
    void* argument;
};

void* run_thread(void* start) {
    const ThreadStart what = *static_cast<ThreadStart*>(start);
    // Freed before the body runs, so nothing is left over however long the body takes.
    delete static_cast<ThreadStart*>(start);
    what.body(what.argument);
    return nullptr;
}

}  // namespace

bool spawn_detached(void (*body)(void*), void* argument, std::size_t stack_bytes) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attributes, stack_bytes);
    auto* start = new ThreadStart{body, argument};
    pthread_t thread;
    const bool started = ::pthread_create(&thread, &attributes, run_thread, start) == 0;
    // Once the thread has started, it owns the block. On failure the body never runs, and the
    // argument remains the caller's to release.
    if (!started) delete start;
    ::pthread_attr_destroy(&attributes);
    return started;
}

namespace {

// Global because a signal handler is given nothing but the signal number.
int interrupted[2] = {-1, -1};

void note_interrupt(int) {
    // The handler may run between a failed call and the check of its errno, so the value is put
    // back. write is among the few calls allowed in a handler.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(interrupted[1], &byte, 1);
    errno = saved;
}

}  // namespace

// Ctrl+C only wakes the waiting thread through a pipe; no signal mask is changed, so nothing that
// this process starts inherits a blocked SIGINT.
Interrupt::Interrupt() {
    // Made before the handlers are installed, so they find a valid descriptor. The read end
    // blocks, which is what lets wait sleep.
    if (::pipe2(interrupted, O_CLOEXEC) != 0) fail("pipe");
    struct sigaction on_interrupt {};
    on_interrupt.sa_handler = note_interrupt;
    sigemptyset(&on_interrupt.sa_mask);
    // Restarts many interrupted calls, but never poll, so EINTR still has to be handled.
    on_interrupt.sa_flags = SA_RESTART;
    // Ctrl+C, and the stop request of a service manager or `kill`: both stop a running job first.
    ::sigaction(SIGINT, &on_interrupt, nullptr);
    ::sigaction(SIGTERM, &on_interrupt, nullptr);
}

// The default actions come back before the pipe is closed, so a later signal does not write to a
// closed descriptor.
Interrupt::~Interrupt() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::close(interrupted[0]);
    ::close(interrupted[1]);
    interrupted[0] = interrupted[1] = -1;
}

// The byte stays in the pipe until it is read, so a signal that came before this call ends it at
// once.
void Interrupt::wait() {
    char byte;
    while (::read(interrupted[0], &byte, 1) < 0 && errno == EINTR) {
    }
}

void keep_memory_private() {
    // Not dumpable: no core file, and no ptrace or /proc/<pid>/mem for other processes of the user.
    const rlimit no_core{0, 0};
    // The limit is inherited by child processes, and with the hard limit at 0 too, an unprivileged
    // process cannot raise it again.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || ::setrlimit(RLIMIT_CORE, &no_core) != 0)
        throw OsError(std::string("cannot keep the service's memory private: ") +
                      std::strerror(errno));
}

// gmtime_r fills the caller's own struct, where gmtime would share one between threads.
std::tm utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    return utc;
}

std::optional<RegularFile> RegularFile::open(const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO under the file's name cannot hold the request.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    // Asks the open descriptor, not the path, so the check and the later reads concern the same
    // file even if the name is replaced.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return RegularFile(fd, static_cast<std::uint64_t>(st.st_size));
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : handle_(other.handle_), size_(other.size_) {
    // The source gives up the descriptor, so it is closed only once.
    other.handle_ = -1;
}

RegularFile::~RegularFile() {
    if (handle_ >= 0) ::close(handle_);
}

// May return fewer bytes than asked for, so callers go on until 0. The size noted at opening plays
// no part here.
std::size_t RegularFile::read(char* buffer, std::size_t count) {
    while (true) {
        const ssize_t got = ::read(handle_, buffer, count);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) fail("read");
    }
}

}  // namespace quolt::control::platform
