/*
 * Checks shell_quote twice: against a table of exact results, and by passing quoted values through
 * a real shell and comparing what comes back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "quolt/setup/text.hpp"

namespace quolt::setup {
namespace {

TEST(ShellQuote, PlainValuesStayAndOthersAreQuoted) {
    struct Case {
        std::string value;
        std::string quoted;
    };
    // A single quote cannot stand inside single quotes, so it's is closed after it, gets the quote
    // in double quotes and is opened again for the s. The empty value needs '' or it would vanish
    // as an argument.
    const std::vector<Case> cases = {
        {"", "''"},
        {"/etc/rer-azezodo/awg0.conf", "/etc/rer-azezodo/awg0.conf"},
        {"user@host:%+=,._-", "user@host:%+=,._-"},
        {"two words", "'two words'"},
        {"it's", "'it'\"'\"'s'"},
        {"$(reboot)", "'$(reboot)'"},
        {"a;b|c&d`e`", "'a;b|c&d`e`'"},
        {"~root", "'~root'"},
        {"файл", "'файл'"},
        {"line\nbreak", "'line\nbreak'"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_quote(c.value), c.quoted) << c.value;
}

TEST(ShellQuote, TheShellGetsTheValueBack) {
    for (std::string value : {"it's 'quoted'", "$HOME `id` \"x\" \\n", "", "a\tb"}) {
        // The format '%s' adds no newline, so the output can be compared with the value byte for
        // byte.
        std::string command = "printf '%s' " + shell_quote(value);
        std::FILE* shell = ::popen(command.c_str(), "r");
        ASSERT_NE(shell, nullptr);
        std::string echoed;
        char buffer[256];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, shell)) > 0) echoed.append(buffer, n);
        EXPECT_EQ(::pclose(shell), 0);
        EXPECT_EQ(echoed, value);
    }
}

}  // namespace
}  // namespace quolt::setup
