#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quolt/errors.hpp"
#include "quolt/setup/console.hpp"

namespace quolt::setup {
namespace {

// A memory stream that the test reads back.
struct Capture {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* file = ::open_memstream(&data, &size);
    ~Capture() {
        std::fclose(file);
        std::free(data);
    }
    std::string text() {
        std::fflush(file);
        return std::string(data, size);
    }
};

TEST(TerminalConsole, WritesBothStreamsInCallOrderAndReadsAnswers) {
    std::string input = "YES\r\nsecret\nlast line without end";
    std::FILE* in = ::fmemopen(input.data(), input.size(), "r");
    ASSERT_NE(in, nullptr);
    Capture out;
    Capture err;
    TerminalConsole console(in, out.file, err.file);

    console.output("partial ");
    console.info("Entry: installing");
    console.error_output("warning: x");
    EXPECT_EQ(console.confirm_host_key("[192.0.0.9]:2222", "SHA256:" + std::string(43, 'k'),
                                       "Trust this key? type YES: "),
              "YES");
    // Not a terminal here: the password is read as a plain line.
    EXPECT_EQ(console.password("root password for Entry: "), "secret");
    EXPECT_EQ(console.prompt("Again: "), "last line without end");
    EXPECT_THROW(console.prompt("Type INSTALL: "), OsError);
    EXPECT_THROW(console.password("root password for Exit: "), OsError);

    EXPECT_EQ(out.text(), "partial Entry: installing\nNew SSH host: [192.0.0.9]:2222; key SHA256:" +
                              std::string(43, 'k') +
                              "\nTrust this key? type YES: root password for Entry: "
                              "Again: Type INSTALL: root password for Exit: ");
    EXPECT_EQ(err.text(), "warning: x");
    std::fclose(in);
}

// A pseudo-terminal: the test types on `master`, the console reads `terminal`.
struct Pty {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    int terminal = -1;
    Pty() {
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
            terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        }
    }
    ~Pty() {
        if (terminal >= 0) ::close(terminal);
        if (master >= 0) ::close(master);
    }
    bool echo() const {
        termios mode{};
        return ::tcgetattr(terminal, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
    }
    // Waits, within a bound, for the reader to switch echo off.
    bool wait_for_quiet() const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (echo() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return !echo();
    }
};

TEST(TerminalConsole, PasswordIsNotEchoedAndEchoComesBack) {
    Pty pty;
    ASSERT_GE(pty.terminal, 0);
    const int master = pty.master;
    std::FILE* in = ::fdopen(::dup(pty.terminal), "r");
    Capture out;
    Capture err;
    TerminalConsole console(in, out.file, err.file);

    // Typed only once echo is off: the terminal echoes at the moment of typing.
    std::thread typist([&] {
        pty.wait_for_quiet();
        [[maybe_unused]] ssize_t n = ::write(master, "hunter2\n", 8);
    });
    std::string secret = console.password("root password for Entry: ");
    typist.join();
    EXPECT_EQ(secret, "hunter2");

    std::string echoed;
    pollfd waiting{master, POLLIN, 0};
    char buffer[256];
    while (::poll(&waiting, 1, 100) > 0) {
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        echoed.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(echoed.find("hunter2"), std::string::npos) << echoed;
    EXPECT_TRUE(pty.echo());
    EXPECT_EQ(out.text(), "root password for Entry: \n");
    std::fclose(in);
}

// Waits, within a bound, until the process sits in a read(2) call.
bool wait_until_reading(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
        std::string number;
        if (syscall >> number && number == std::to_string(SYS_read)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Ctrl-C at the password prompt: the terminal gets its echo back, and the signal then does what
// the program set it to do.
TEST(TerminalConsole, InterruptedPasswordPromptGivesTheEchoBack) {
    struct Case {
        std::string name;
        void (*handler)(int);  // the program's own, or none
        int exit_status;       // with a handler; otherwise the signal ends the process
    };
    // The child exits with 7 when the prompt failed, 1 when it returned an answer.
    const std::vector<Case> cases = {
        {"default action", nullptr, 0},
        {"handler that ends the program", [](int) { ::_exit(42); }, 42},
        {"handler that returns", [](int) {}, 7},
    };
    for (const Case& c : cases) {
        Pty pty;
        ASSERT_GE(pty.terminal, 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(30);
            if (c.handler != nullptr) ::signal(SIGINT, c.handler);
            std::FILE* in = ::fdopen(pty.terminal, "r");
            std::FILE* out = std::fopen("/dev/null", "w");
            TerminalConsole console(in, out, out);
            try {
                console.password("root password for Entry: ");
            } catch (const OsError&) {
                ::_exit(7);
            }
            ::_exit(1);
        }
        // The signal comes while the answer is being read, as a key press would.
        const bool quiet = pty.wait_for_quiet() && wait_until_reading(child);
        ::kill(child, SIGINT);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(quiet) << c.name;
        if (c.handler != nullptr) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_status) << c.name;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << c.name;
        }
        EXPECT_TRUE(pty.echo()) << c.name;
    }
}

}  // namespace
}  // namespace quolt::setup
