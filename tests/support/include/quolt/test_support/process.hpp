#pragma once
// Child processes for tests: each runs in a process group of its own, so that stopping it reaches
// whatever it started, and is killed when the thread that started it ends (a test killed on a
// time-out leaves no server behind). Every wait is bounded.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quolt::test_support {

using Environment = std::map<std::string, std::string>;

struct ProgramResult {
    int status;
    std::string output;  // standard output and error together
};

// Runs a program to its end; throws when it has not ended within `limit` (it is killed then).
ProgramResult run_program(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(30),
                          const Environment& environment = {});

class Process {
  public:
    // Starts argv (the program is looked up in PATH) with standard input from /dev/null and
    // standard output and error appended to `log` (discarded when empty). `environment` adds to
    // or replaces variables of the test's own environment.
    explicit Process(const std::vector<std::string>& argv, const std::filesystem::path& log = {},
                     const Environment& environment = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status (128 + signal number after a signal) once the process has ended within
    // `limit`; nothing while it still runs.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    // SIGTERM to the group, SIGKILL when it has not ended within a few seconds.
    void stop();

  private:
    friend ProgramResult run_program(const std::vector<std::string>&, std::chrono::milliseconds,
                                     const Environment&);
    struct ToDescriptor {};
    Process(const std::vector<std::string>& argv, int output, const Environment& environment,
            ToDescriptor);

    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace quolt::test_support
