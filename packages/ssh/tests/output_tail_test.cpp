// The kept end of a command's output: bounded, in arrival order, never cut inside a character.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quolt/ssh/output_tail.hpp"
#include "quolt/utf8.hpp"

namespace quolt::ssh {
namespace {

TEST(OutputTail, KeepsTheLastWholeCharactersWithinItsLimit) {
    struct Case {
        std::string name;
        std::size_t limit;
        std::vector<std::string> pieces;
        std::string kept;
    };
    // With limit 6, "abcdefgh" loses its first two bytes. With limit 5, the last five of six bytes
    // start inside the first "ж", so four are kept. In the four-byte case the last six of ten
    // bytes start on the final byte of the first character, which leaves five.
    const std::vector<Case> cases = {
        {"fits", 8, {"ab", "cd", "ef"}, "abcdef"},
        {"exactly the limit", 6, {"abc", "def"}, "abcdef"},
        {"older text goes first", 6, {"abc", "def", "gh"}, "cdefgh"},
        {"one piece longer than the limit", 4, {"ab", "cdefghij"}, "ghij"},
        // "ж" is two bytes: a character that does not fit whole is dropped whole.
        {"two-byte characters", 5, {"жжж"}, "жж"},
        {"a character cut by the limit", 5, {"a", "жжж"}, "жж"},
        {"four-byte characters",
         6,
         {"x\xF0\x9F\x98\x80", "y\xF0\x9F\x98\x80"},
         "y\xF0\x9F\x98\x80"},
        {"nothing", 4, {}, ""},
    };
    for (const Case& c : cases) {
        OutputTail tail(c.limit);
        for (const auto& piece : c.pieces) tail.append(piece);
        // text() comes first and must leave the tail as it was, or take() would not give the same
        // end.
        EXPECT_EQ(tail.text(), c.kept) << c.name;
        EXPECT_EQ(tail.take(), c.kept) << c.name;
    }
}

TEST(OutputTail, ManySmallPiecesStayWithinTheDefaultLimit) {
    OutputTail tail;
    std::string last;
    for (int i = 0; i < 300000; ++i) {
        last = "line " + std::to_string(i) + " я\n";
        tail.append(last);
    }
    const std::string kept(tail.text());
    EXPECT_LE(kept.size(), OutputTail::kDefaultLimit);
    // The last line is 15 bytes long, so at most 14 bytes of the limit may go unused after more
    // than four million were appended.
    EXPECT_GT(kept.size(), OutputTail::kDefaultLimit - last.size());
    EXPECT_TRUE(kept.ends_with("line 299999 я\n"));
    // A front cut between the two bytes of "я" would make this throw.
    EXPECT_NO_THROW(utf8::check(kept));
    EXPECT_EQ(tail.take(), kept);
}

}  // namespace
}  // namespace quolt::ssh
