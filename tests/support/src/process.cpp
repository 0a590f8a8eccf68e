/*
 * Starts programs in process groups of their own, waits for them with a time limit and kills the
 * whole group at the end. Everything that needs memory is prepared before the fork, so that the
 * child only has to redirect its streams and execute. An exit status is stored once it has been
 * collected, and both waiting and stopping build on that stored value. Running a program to its
 * end adds a memory file that gathers stdout and stderr.
 */
#include "quolt/test_support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quolt::test_support {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// The program's path, looked up in PATH like a shell does; done before fork, where looking up
// would not be safe.
std::string resolve(const std::string& program, const Environment& environment) {
    // A name with a slash is not checked here; if it cannot be executed, the child ends with
    // status 127.
    if (program.find('/') != std::string::npos) return program;
    auto path = environment.find("PATH");
    const char* search = path != environment.end() ? path->second.c_str() : std::getenv("PATH");
    std::string folders = search != nullptr ? search : "/usr/bin:/bin";
    std::size_t start = 0;
    // "<=" keeps an empty last entry, which means the current folder: "/bin:" has length 5, and
    // the second round starts at 5 and tries "./program".
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        std::string candidate = folders.substr(start, end - start);
        candidate = (candidate.empty() ? "." : candidate) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    throw std::runtime_error("cannot start " + program + ": not found in PATH");
}

// A negative output sends stdout and stderr to /dev/null; stdin always comes from there. The
// descriptor stays the caller's to close.
pid_t spawn(const std::vector<std::string>& argv, int output, const Environment& environment) {
    if (argv.empty()) throw std::invalid_argument("no program to start");
    Environment merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        // Splits at the first '=' only: "A=b=c" is the name A with the value "b=c".
        auto equals = text.find('=');
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // The caller's values win over inherited ones. This way a variable can be replaced or emptied,
    // but not removed.
    for (const auto& [name, value] : environment) merged[name] = value;
    std::vector<std::string> env_text;
    for (const auto& [name, value] : merged) env_text.push_back(name + "=" + value);
    std::vector<char*> env_ptrs;
    // Pointers are taken only once the vector is complete: growing it would move the strings and
    // leave earlier pointers dangling.
    for (auto& text : env_text) env_ptrs.push_back(text.data());
    env_ptrs.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_ptrs;
    for (auto& arg : args) arg_ptrs.push_back(arg.data());
    arg_ptrs.push_back(nullptr);
    const std::string program = resolve(argv[0], merged);
    const pid_t parent = ::getpid();

    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) fail("/dev/null", errno);
    pid_t pid = ::fork();
    if (pid < 0) {
        int error = errno;
        ::close(null_fd);
        fail("fork", error);
    }
    // The child leads a group numbered like its own pid, which is what lets stop signal the group
    // as -pid_.
    if (pid == 0) {
        // Only async-signal-safe calls from here on. A test that is killed takes its servers
        // with it instead of leaving them behind.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, its death signal would never come; a
        // changed parent pid reveals that case.
        if (::getppid() != parent) ::_exit(127);
        // The signal mask and ignored signals outlast execve. A blocked or ignored SIGTERM would
        // make stop wait in vain, and SshTestServer ignores SIGPIPE for the whole test process.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signal_number : {SIGPIPE, SIGTERM, SIGINT}) ::signal(signal_number, SIG_DFL);
        int out = output >= 0 ? output : null_fd;
        // The copies at 0, 1 and 2 do not inherit close-on-exec, so they survive execve while the
        // originals are closed.
        if (::dup2(null_fd, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
        ::execve(program.c_str(), arg_ptrs.data(), env_ptrs.data());
        ::_exit(127);
    }
    ::close(null_fd);
    return pid;
}

// Follows the shell's convention, so that a death by signal is a number too: SIGTERM (15) gives
// 143 and SIGKILL (9) gives 137.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::filesystem::path& log,
                 const Environment& environment) {
    // Without a log path this stays -1, which spawn takes as /dev/null.
    int output = -1;
    if (!log.empty()) {
        output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (output < 0) fail(log.string(), errno);
    }
    try {
        pid_ = spawn(argv, output, environment);
    } catch (...) {
        if (output >= 0) ::close(output);
        throw;
    }
    // The child has its own copy by now, so this one is no longer needed.
    if (output >= 0) ::close(output);
}

Process::Process(const std::vector<std::string>& argv, int output, const Environment& environment,
                 ToDescriptor)
    : pid_(spawn(argv, output, environment)) {}

Process::~Process() {
    stop();
}

std::optional<int> Process::wait_for(std::chrono::milliseconds limit) {
    // A child can be collected only once; a second waitpid would fail. So the stored status
    // answers all later calls.
    if (status_ || pid_ < 0) return status_;
    auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = decode_status(status);
            return status_;
        }
        if (done < 0 && errno != EINTR) fail("waitpid", errno);
        // Checked after waitpid, so even a limit of zero looks once. An empty result means that
        // the process is still running.
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Can be called again, as run_program does before the destructor runs: a stored status skips the
// polite part and its waits of up to five seconds each.
void Process::stop() {
    if (pid_ < 0) return;
    if (!status_) {
        ::kill(-pid_, SIGTERM);
        if (!wait_for(std::chrono::seconds(5))) {
            ::kill(-pid_, SIGKILL);
            wait_for(std::chrono::seconds(5));
        }
    }
    // Whatever the process started in its group goes with it.
    ::kill(-pid_, SIGKILL);
}

ProgramResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const Environment& environment) {
    // A memory file, unlike a pipe, does not fill up while nobody reads, so a program with much
    // output cannot block before it ends.
    int output = ::memfd_create("program-output", MFD_CLOEXEC);
    if (output < 0) fail("memfd_create", errno);
    std::optional<int> status;
    std::string text;
    try {
        Process process(argv, output, environment, Process::ToDescriptor{});
        status = process.wait_for(limit);
        // Stopping first ends the group's remaining writers before the output is read.
        process.stop();
        char buffer[4096];
        ssize_t n = 0;
        off_t offset = 0;
        // The child shares this descriptor's file position, which its writes have moved to the
        // end. pread takes its own offset and so starts from the beginning.
        while ((n = ::pread(output, buffer, sizeof buffer, offset)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
    } catch (...) {
        ::close(output);
        throw;
    }
    ::close(output);
    // Only running out of time is an error here; a failing exit status goes back to the caller,
    // who has to check it.
    if (!status) {
        throw std::runtime_error(argv[0] + " did not end in time; its output: " + text);
    }
    return {*status, text};
}

}  // namespace quolt::test_support
