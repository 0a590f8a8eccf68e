#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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
    EXPECT_EQ(console.prompt("Trust this key? type YES: "), "YES");
    // Not a terminal here: the password is read as a plain line.
    EXPECT_EQ(console.password("root password for Entry: "), "secret");
    EXPECT_EQ(console.prompt("Again: "), "last line without end");
    EXPECT_THROW(console.prompt("Type INSTALL: "), OsError);
    EXPECT_THROW(console.password("root password for Exit: "), OsError);

    EXPECT_EQ(out.text(),
              "partial Entry: installing\nTrust this key? type YES: root password for Entry: "
              "Again: Type INSTALL: root password for Exit: ");
    EXPECT_EQ(err.text(), "warning: x");
    std::fclose(in);
}

TEST(TerminalConsole, PasswordIsNotEchoedAndEchoComesBack) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    std::FILE* in = ::fdopen(terminal, "r");
    Capture out;
    Capture err;
    TerminalConsole console(in, out.file, err.file);

    // Typed only once echo is off: the terminal echoes at the moment of typing.
    std::thread typist([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        termios mode{};
        while (std::chrono::steady_clock::now() < deadline && ::tcgetattr(terminal, &mode) == 0 &&
               (mode.c_lflag & ECHO) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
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
    termios mode{};
    ASSERT_EQ(::tcgetattr(terminal, &mode), 0);
    EXPECT_NE(mode.c_lflag & ECHO, 0u);
    EXPECT_EQ(out.text(), "root password for Entry: \n");
    std::fclose(in);
    ::close(master);
}

}  // namespace
}  // namespace quolt::setup
