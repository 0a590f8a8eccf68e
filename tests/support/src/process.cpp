#include "quolt/test_support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

pid_t spawn(const std::vector<std::string>& argv, int output, const Environment& environment) {
    if (argv.empty()) throw std::invalid_argument("no program to start");
    Environment merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) merged[name] = value;
    std::vector<std::string> env_text;
    for (const auto& [name, value] : merged) env_text.push_back(name + "=" + value);
    std::vector<char*> env_ptrs;
    for (auto& text : env_text) env_ptrs.push_back(text.data());
    env_ptrs.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_ptrs;
    for (auto& arg : args) arg_ptrs.push_back(arg.data());
    arg_ptrs.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output, 1);
        posix_spawn_file_actions_adddup2(&actions, output, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    pid_t pid = -1;
    int rc =
        ::posix_spawnp(&pid, arg_ptrs[0], &actions, &attributes, arg_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) fail("cannot start " + argv[0], rc);
    return pid;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::filesystem::path& log,
                 const Environment& environment) {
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
    if (output >= 0) ::close(output);
}

Process::Process(const std::vector<std::string>& argv, int output, const Environment& environment,
                 ToDescriptor)
    : pid_(spawn(argv, output, environment)) {}

Process::~Process() {
    stop();
}

std::optional<int> Process::wait_for(std::chrono::milliseconds limit) {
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
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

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
    int output = ::memfd_create("program-output", MFD_CLOEXEC);
    if (output < 0) fail("memfd_create", errno);
    std::optional<int> status;
    std::string text;
    try {
        Process process(argv, output, environment, Process::ToDescriptor{});
        status = process.wait_for(limit);
        process.stop();
        char buffer[4096];
        ssize_t n = 0;
        off_t offset = 0;
        while ((n = ::pread(output, buffer, sizeof buffer, offset)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
    } catch (...) {
        ::close(output);
        throw;
    }
    ::close(output);
    if (!status) {
        throw std::runtime_error(argv[0] + " did not end in time; its output: " + text);
    }
    return {*status, text};
}

}  // namespace quolt::test_support
