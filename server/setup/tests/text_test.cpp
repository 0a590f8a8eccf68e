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

TEST(Utf8Decoder, CharactersSplitBetweenReadsSurviveAndInvalidBytesDoNot) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::vector<std::string> reads;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"plain ascii"}, "plain ascii"},
        {{"\xD0", "\x9F\xD1\x80\xD0\xB8"}, "При"},
        {{"\xE2\x82", "\xAC!"}, "€!"},
        {{"\xF0", "\x9F", "\x98", "\x80"}, "😀"},
        {{"a\xFF"
          "b"},
         "a" + fffd + "b"},
        {{"\xC0\xAF"}, fffd + fffd},             // overlong
        {{"\xED\xA0\x80"}, fffd + fffd + fffd},  // surrogate
        {{"\xE2\x82"
          "x"},
         fffd + "x"},  // cut short, one replacement for the part
        {{"\xF4\x90\x80\x80"}, fffd + fffd + fffd + fffd},  // above U+10FFFF
        {{"ok\xE2\x82"}, "ok" + fffd},                      // incomplete at the end of the stream
        {{"\x80", "\xBF"}, fffd + fffd},
    };
    for (const auto& c : cases) {
        Utf8Decoder decoder;
        std::string text;
        for (const auto& read : c.reads) text += decoder.feed(read);
        text += decoder.finish();
        EXPECT_EQ(text, c.text) << ::testing::PrintToString(c.reads);
    }
}

}  // namespace
}  // namespace quolt::setup
