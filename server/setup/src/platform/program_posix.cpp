/*
 * Turns the first Ctrl-C into a flag that the program polls, lets a second one end the process,
 * and finds the running executable through /proc.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../program_platform.hpp"
#include "quolt/errors.hpp"

namespace quolt::setup::platform {

namespace {

volatile sig_atomic_t interrupt_seen = 0;

void on_interrupt(int) {
    if (interrupt_seen == 0) {
        interrupt_seen = 1;
        return;
    }
    // A signal handler may call only async-signal-safe functions, hence write and _exit instead of
    // stdio and exit. The length leaves out the closing NUL.
    static constexpr char kLine[] = "\nERROR: \n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    ::_exit(1);
}

}  // namespace

void catch_interrupts() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a read of the terminal returns at once
    ::sigaction(SIGINT, &action, nullptr);
}

bool interrupted() {
    return interrupt_seen != 0;
}

std::filesystem::path executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw OsError("/proc/self/exe: " + error.message());
    return path;
}

}  // namespace quolt::setup::platform
