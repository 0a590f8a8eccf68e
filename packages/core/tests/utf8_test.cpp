/*
 * Tests strict UTF-8 decoding and encoding, cuts by character count, and a decoder for text
 * arriving in pieces. next, check and append refuse what is malformed with a ValidationError,
 * whereas StreamDecoder puts U+FFFD in its place and goes on. next moves a position that the
 * caller holds, and StreamDecoder carries an unfinished character from one feed to the following
 * one, so finish must be called to get the last of the text.
 */
#include "quolt/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quolt/errors.hpp"

namespace quolt::utf8 {
namespace {

TEST(Utf8, DecodesEachSequenceLength) {
    // "a", U+00E9, U+20AC, U+1F600, and the edges U+0080, U+07FF, U+0800, U+FFFF, U+10000, U+10FFFF
    const std::string text =
        "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"
        "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\xed\x9f\xbf\xee\x80\x80";
    // The last two, U+D7FF and U+E000, are the neighbours of the surrogate range and must still be
    // accepted.
    const char32_t expected[] = {U'a',  0xe9,   0x20ac,  0x1f600,  0x80,   0x7ff,
                                 0x800, 0xffff, 0x10000, 0x10ffff, 0xd7ff, 0xe000};
    std::size_t pos = 0;
    std::string encoded;
    for (char32_t cp : expected) {
        // Ends the test if decoding used up the text too early, before next is called at its end.
        ASSERT_LT(pos, text.size());
        EXPECT_EQ(next(text, pos), cp);
        // Encoding what was decoded must rebuild the same bytes, which is compared after the loop.
        append(encoded, cp);
    }
    EXPECT_EQ(pos, text.size());
    EXPECT_EQ(encoded, text);
    EXPECT_NO_THROW(check(text));
    // 12 characters in 34 bytes: length counts code points.
    EXPECT_EQ(length(text), std::size(expected));
}

TEST(Utf8, RefusesMalformationsNamingTheByte) {
    struct Case {
        std::string text;
        // The first byte of the bad sequence, not the one that breaks it: "xy" and a cut
        // three-byte character give 2, the place of E2. In the last case 40 + 2 + 20 = 62.
        std::size_t byte;
    } cases[] = {
        {"\x80", 0},  // stray continuation byte
        {"abc\xbf", 3},
        {"\xc0\xaf", 0},  // overlong '/'
        {"\xc1\xbf", 0},
        {"\xe0\x80\xaf", 0},  // overlong three-byte form
        {"\xe0\x9f\xbf", 0},
        {"\xf0\x80\x80\xaf", 0},  // overlong four-byte form
        {"\xf0\x8f\xbf\xbf", 0},
        {"\xed\xa0\x80", 0},      // U+D800
        {"ok \xed\xbf\xbf", 3},   // U+DFFF
        {"\xf4\x90\x80\x80", 0},  // U+110000
        {"\xf5\x80\x80\x80", 0},
        {"\xff", 0},
        {"\xfe", 0},
        {"\xc3", 0},  // truncated at the end
        {"xy\xe2\x82", 2},
        {"\xf0\x9f\x98", 0},
        {"\xc3x", 0},  // truncated by an ASCII byte
        {"\xe2\x82x", 0},
        {"\xf0\x9f\x98\xc3\xa9", 0},
        {std::string(40, 'a') + "\xc3\xa9" + std::string(20, 'b') + "\xa9",
         62},  // after the fast path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.byte);
        const std::string message = "Invalid UTF-8 at byte " + std::to_string(c.byte);
        try {
            check(c.text);
            // ADD_FAILURE does not leave the test, so next is still tried on the same text.
            ADD_FAILURE() << "check accepted";
        } catch (const ValidationError& e) {
            EXPECT_EQ(e.what(), message);
        }
        // next decodes the valid characters before the bad one, so the loop ends by the exception
        // and not at the size of the text.
        std::size_t pos = 0;
        try {
            while (pos < c.text.size()) next(c.text, pos);
            ADD_FAILURE() << "next accepted";
        } catch (const ValidationError& e) {
            EXPECT_EQ(e.what(), message);
            EXPECT_EQ(pos, c.byte);  // a failed next leaves pos at the bad sequence
        }
    }
}

TEST(Utf8, AppendRefusesSurrogatesAndOutOfRange) {
    std::string out;
    EXPECT_THROW(append(out, 0xd800), ValidationError);
    EXPECT_THROW(append(out, 0xdfff), ValidationError);
    EXPECT_THROW(append(out, 0x110000), ValidationError);
    // A refused code point leaves the output as it was, with no partial sequence in it.
    EXPECT_EQ(out, "");
}

TEST(Utf8, PrefixCutsAtCodePoints) {
    const std::string text = "ab\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a b é € 😀 z
    struct Case {
        std::size_t count;
        // Three characters are "ab" and the two-byte é, so 4 bytes; the euro sign adds 3 to make
        // 7. A count beyond the six characters gives the whole text.
        std::size_t bytes;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 7}, {5, 11}, {6, 12}, {7, 12}, {1000, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(prefix(text, c.count), text.substr(0, c.bytes));
    }
    // Long ASCII runs take the eight-byte path; the cut must still land exactly.
    const std::string mixed = std::string(17, 'x') + "\xc3\xa9" + std::string(9, 'y');
    // 17 letters are two blocks of eight and one more, so the cut falls neither on a block's edge
    // nor inside the é that follows.
    EXPECT_EQ(prefix(mixed, 17), std::string(17, 'x'));
    EXPECT_EQ(prefix(mixed, 18), std::string(17, 'x') + "\xc3\xa9");
    EXPECT_EQ(prefix(mixed, 20), std::string(17, 'x') + "\xc3\xa9yy");
    // 17 + 1 + 9 characters, though the text has 28 bytes.
    EXPECT_EQ(length(mixed), 27u);
    EXPECT_EQ(length(""), 0u);
}

TEST(Utf8, SuffixCutsAtCodePoints) {
    const std::string text = "ab\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a b é € 😀 z
    struct Case {
        std::size_t count;
        // Counted from the end: two characters are "z" and the four-byte emoji, so 5 bytes; the
        // euro sign makes it 8.
        std::size_t bytes;
    } cases[] = {{0, 0}, {1, 1}, {2, 5}, {3, 8}, {4, 10}, {5, 11}, {6, 12}, {1000, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(suffix(text, c.count), text.substr(text.size() - c.bytes));
    }
}

TEST(Utf8, StreamDecoderKeepsCharactersSplitBetweenPiecesAndReplacesInvalidParts) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        // Each element is fed on its own, so its borders are where a character may be split.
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
        // A new decoder for each case, since one keeps the start of an unfinished character
        // between calls.
        StreamDecoder decoder;
        std::string text;
        for (const auto& read : c.reads) text += decoder.feed(read);
        // Turns a character still incomplete at the end into one U+FFFD. E2 82 gives one
        // replacement because it is a valid beginning; ED A0 80 gives three, since A0 cannot
        // follow ED and each byte then fails by itself.
        text += decoder.finish();
        EXPECT_EQ(text, c.text) << ::testing::PrintToString(c.reads);
    }
}

}  // namespace
}  // namespace quolt::utf8
