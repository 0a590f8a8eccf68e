#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace
}  // namespace quolt::setup
