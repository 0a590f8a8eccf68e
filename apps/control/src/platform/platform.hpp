#pragma once
// The few places where the control service asks the operating system something: sockets beyond
// what Asio offers, the request threads, the wake-up of the accept loop, files sent in chunks and
// the clock of the Date header. One file per system.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>

namespace quolt::control::platform {

#ifdef _WIN32
using Handle = std::uintptr_t;
#else
using Handle = int;
#endif

// A new TCP socket for listening, not inherited by child processes. OsError when it cannot be made.
Handle open_listener(bool ipv6);

enum class AcceptResult {
    accepted,
    nothing,             // no connection was waiting after all, or it went away
    out_of_descriptors,  // the process or the system has no descriptor (or memory) left
};

struct Accepted {
    AcceptResult result;
    Handle connection;  // blocking, not inherited by child processes; only when accepted
};

// Takes one pending connection from a non-blocking listener. The new socket is made
// close-on-exec in the same call: provisioning workers may be started from other threads at any
// moment.
Accepted accept_connection(Handle listener);

// Closes a socket that nothing else owns.
void close(Handle handle);

// Ends both directions of a connection, so that a thread blocked reading it wakes at once. The
// descriptor stays open: its owner closes it.
void cut(Handle connection);

// A pipe whose read end makes the accept loop's wait return: raised to stop it, and whenever the
// connections changed in a way the loop must look at.
class Wakeup {
  public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void raise();
    // Empties the pipe, so that the next wait sleeps until the next raise.
    void clear();
    Handle handle() const { return read_end_; }

  private:
    Handle read_end_;
    Handle write_end_;
};

struct Ready {
    bool listener = false;
    bool wakeup = false;
};

// Waits until the listener (when given) has a connection, the wake-up was raised, or `timeout`
// has passed (no timeout: wait as long as it takes).
Ready wait(std::optional<Handle> listener, const Wakeup& wakeup,
           std::optional<std::chrono::milliseconds> timeout);

// Reads and discards what the client still sends, until it closes, `limit` bytes were read or
// `time` has passed.
void drain(Handle connection, std::chrono::milliseconds time, std::size_t limit);

// Runs `body(argument)` in a detached thread with a stack of `stack_bytes`; false when no thread
// could be started.
bool spawn_detached(void (*body)(void*), void* argument, std::size_t stack_bytes);

// Ctrl+C (SIGINT) or a stop request (SIGTERM) for the standalone program: from construction on,
// either no longer ends the process but wakes wait().
class Interrupt {
  public:
    Interrupt();
    ~Interrupt();
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;
    // Returns once the program was interrupted.
    void wait();
};

// The current time in UTC, broken down.
std::tm utc_now();

// The service holds root passwords in memory: a crash must not write them to disk, and other
// processes of the same user must not read them from its memory. OsError when it cannot be done.
void keep_memory_private();

// A regular file opened for reading, closed with the object.
class RegularFile {
  public:
    // Nothing when there is no regular file at `path` (missing, a folder, a FIFO, unreadable).
    static std::optional<RegularFile> open(const std::filesystem::path& path);
    ~RegularFile();
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&&) = delete;

    std::uint64_t size() const { return size_; }
    // Up to `count` bytes into `buffer`; 0 at the end of the file; OsError on failure.
    std::size_t read(char* buffer, std::size_t count);

  private:
    RegularFile(Handle handle, std::uint64_t size) : handle_(handle), size_(size) {}
    Handle handle_;
    std::uint64_t size_;
};

}  // namespace quolt::control::platform
