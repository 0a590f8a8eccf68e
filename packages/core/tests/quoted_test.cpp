/*
 * Checks how text is made fit to show: characters that could disturb or reorder the display become
 * "?", and long text is cut.
 */
#include "quolt/quoted.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quolt {
namespace {

TEST(Quoted, ShowsOnlyPrintableTextAndCutsIt) {
    struct Case {
        std::string text;
        // Counts characters, without the "..." of a cut: 70 letters with a limit of 64 show as 67.
        std::size_t max;
        std::string shown;
    } cases[] = {
        {"PostUp", 64, "PostUp"},
        {"Ключ é", 64, "Ключ é"},
        {"a\tb\x7f"
         "c",
         64, "a?b?c"},
        {"\xC2\x85\xC2\x9F\xC2\xA0", 64, "??\xC2\xA0"},  // C1 controls go, NBSP stays
        // Bidirectional controls and line breaks beyond ASCII.
        {"a\xE2\x80\xAE"
         "b\xE2\x81\xA6"
         "c\xE2\x80\x8F"
         "d\xD8\x9C"
         "e\xE2\x80\xA8"
         "f",
         64, "a?b?c?d?e?f"},
        {"ok\xFF\xC3", 64, "ok??"},
        {std::string(70, 'x'), 64, std::string(64, 'x') + "..."},
        {std::string(64, 'x'), 64, std::string(64, 'x')},
        {"\xD1\x8F\xD1\x8F\xD1\x8F", 2, "\xD1\x8F\xD1\x8F..."},  // cut at characters, not bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(printable(c.text, c.max), c.shown);
        // The surrounding quotes do not count towards the limit either.
        EXPECT_EQ(quoted(c.text, c.max), '"' + c.shown + '"');
    }
}

}  // namespace
}  // namespace quolt
