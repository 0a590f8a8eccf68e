#pragma once
// Child processes: the one way QuoltVPN starts another program. A child gets exactly what its
// Command names: its arguments, an explicit environment, and pipes (or nothing) for its standard
// streams; no other descriptor or handle of this process reaches it, whichever thread starts it
// and whatever other threads open meanwhile. Every wait has a deadline; a child still running when
// its Child is destroyed is killed and reaped.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quolt::process {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline deadline_in(std::chrono::milliseconds limit) {
    return Clock::now() + limit;
}

// A child's whole environment: nothing of this process's own is passed on unless it is here.
using Environment = std::map<std::string, std::string>;

// This process's environment, for callers that pass it on (or part of it) deliberately.
Environment current_environment();

enum class Stream {
    none,  // the null device
    pipe,  // a pipe to or from this process
};

struct Command {
    // The program and its arguments. A program named without a folder is looked up on this
    // process's search path (on Windows: the system's program search).
    std::vector<std::string> arguments;
    Environment environment;
    Stream input = Stream::none;
    Stream output = Stream::pipe;
    Stream error = Stream::none;
    // While nobody reads a stream (error output always; output during wait), its last bytes up
    // to this many are kept and the rest dropped: a chatty child never fills memory.
    std::size_t keep = 64 * 1024;
};

// What Child::signal asks of a child.
enum class Signal {
    interrupt,  // Ctrl-C: the child may end at a point of its choosing
    kill,       // end at once
};

class Child {
  public:
    // Starts the program; OsError with the system's message when it cannot be started.
    explicit Child(const Command& command);
    // A child that is still running is killed and reaped (in the background when it cannot be
    // killed, as a program that became another user cannot).
    ~Child();
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Writes all of `data` to the child's standard input. A child that has closed its input (or
    // ended) is an OsError, never a signal; TimeoutError when the deadline passes first.
    void write(std::string_view data, Deadline deadline);
    // Closes standard input: the child reads its end.
    void close_input();

    // The next piece of standard output; empty once the child has closed it. TimeoutError when
    // nothing arrives before the deadline.
    std::string read(Deadline deadline);
    // The next line of standard output without its "\n" (a last line without one counts too);
    // nothing once the output has ended. ValidationError when a line grows beyond `max_length`
    // bytes, TimeoutError when the deadline passes first.
    std::optional<std::string> read_line(Deadline deadline, std::size_t max_length);

    // Waits for the child to end and returns its exit status (128 + the signal's number when a
    // signal ended it). Meanwhile its output is kept as Command::keep says, for output(). It does
    // not wait for the output to be closed: a program it started may keep it open. TimeoutError
    // when the deadline passes first (the child runs on).
    int wait(Deadline deadline);
    // The exit status if the child has ended, without waiting.
    std::optional<int> status();

    // Kills the child at once (its own process only) and reaps it.
    void kill();

    // Sends SIGINT or SIGKILL and returns at once, neither waiting nor reaping: unlike every other
    // call here it may come from another thread while one thread reads, waits for or kills the
    // child, which is how a child blocked in a read is stopped from outside. A child that has been
    // reaped is never signalled, since its process number may belong to another process by then.
    // On Windows both end the child at once, as kill() does: a child started without a console
    // has no Ctrl-C to receive there.
    void signal(Signal which);

    // Lets the child run on by itself (a program started for the user, not waited for): our ends
    // of its pipes are closed, and it is reaped in the background whenever it ends. Nothing else
    // may be asked of this Child afterwards.
    void detach();

    // What wait() kept of standard output that read() has not taken, and the end of the error
    // output.
    const std::string& output() const;
    const std::string& error_output() const;

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
    std::string lines_;  // output taken from the child, not yet handed out by read_line
};

struct Result {
    int status = 0;
    std::string output;        // the end of standard output (Command::keep)
    std::string error_output;  // the end of the error output (Command::keep)
};

// Runs a command to its end with its input closed. TimeoutError when it has not ended before the
// deadline: it is killed then.
Result run(const Command& command, Deadline deadline);

// Joins arguments into one command line that the Microsoft C runtime splits back into exactly
// these arguments: an empty argument or one with a blank or a tab is enclosed in double quotes, a
// double quote is escaped with a backslash, and backslashes are doubled where a double quote
// follows them.
std::string windows_arguments(const std::vector<std::string>& arguments);

// A whole command line for Windows: the program in double quotes (the runtime reads the program's
// name up to the next double quote without escapes; a Windows path holds none), then the
// arguments.
std::string windows_command_line(const std::vector<std::string>& arguments);

}  // namespace quolt::process
