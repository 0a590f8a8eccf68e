/*
 * These tests fix the exact text of the compact and indented JSON layouts and the errors for bad
 * input. Most values go from text through parse and back out through a writer, and whole strings
 * are compared, so spacing, key order and escapes all count. Parsing stops at a nesting limit, but
 * the writers must also cope with far deeper values built in memory.
 */
#include "quolt/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "quolt/errors.hpp"

namespace quolt::json {
namespace {

// Raw literals, so the backslash escapes reach the parser undecoded. The last number does not fit
// in 32 bits.
const char* const sample =
    R"({"a": 1, "b": [1, [2], {}], "c": {"x": "y", "z": []}, "d": [], "e": "\u00e9\ud83d\ude00\n\t\u001f\"\\/",)"
    R"( "f": null, "g": true, "h": -1.5, "i": 12345678901234})";

TEST(Json, CompactLayout) {
    Json value = parse(sample);
    EXPECT_EQ(
        compact(value),
        "{\"a\": 1, \"b\": [1, [2], {}], \"c\": {\"x\": \"y\", \"z\": []}, \"d\": [], "
        "\"e\": \"\xc3\xa9\xf0\x9f\x98\x80\\n\\t\\u001f\\\"\\\\/\", \"f\": null, \"g\": true, "
        "\"h\": -1.5, \"i\": 12345678901234}");
    // Characters beyond U+FFFF become a surrogate pair: U+1F600 less 0x10000 is 0xf600, whose
    // upper ten bits give d83d and lower ten de00.
    EXPECT_EQ(compact(value, NonAscii::escape),
              "{\"a\": 1, \"b\": [1, [2], {}], \"c\": {\"x\": \"y\", \"z\": []}, \"d\": [], "
              "\"e\": \"\\u00e9\\ud83d\\ude00\\n\\t\\u001f\\\"\\\\/\", \"f\": null, \"g\": true, "
              "\"h\": -1.5, \"i\": 12345678901234}");
}

TEST(Json, IndentedLayout) {
    Json value = parse(sample);
    const std::string expected =
        "{\n"
        "  \"a\": 1,\n"
        "  \"b\": [\n"
        "    1,\n"
        "    [\n"
        "      2\n"
        "    ],\n"
        "    {}\n"
        "  ],\n"
        "  \"c\": {\n"
        "    \"x\": \"y\",\n"
        "    \"z\": []\n"
        "  },\n"
        "  \"d\": [],\n"
        "  \"e\": \"\xc3\xa9\xf0\x9f\x98\x80\\n\\t\\u001f\\\"\\\\/\",\n"
        "  \"f\": null,\n"
        "  \"g\": true,\n"
        "  \"h\": -1.5,\n"
        "  \"i\": 12345678901234\n"
        "}";
    EXPECT_EQ(indented(value), expected);

    // Only real line breaks gain a '\r'. The "\\n" inside the value of "e" is a backslash and a
    // letter, so it stays as it is.
    std::string crlf;
    for (char c : expected) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    std::string escaped = crlf;
    // Six bytes are replaced: two for the first character and four for the second.
    escaped.replace(escaped.find("\xc3\xa9\xf0\x9f\x98\x80"), 6, "\\u00e9\\ud83d\\ude00");
    EXPECT_EQ(indented(value, NonAscii::escape, "\r\n"), escaped);
}

TEST(Json, ScalarsAndEmptyContainersStandAlone) {
    struct Case {
        Json value;
        const char* text;
    } cases[] = {
        {Json::object(), "{}"},  {Json::array(), "[]"},
        {Json(nullptr), "null"}, {Json("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\""},
        {Json(0), "0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compact(c.value), c.text);
        EXPECT_EQ(indented(c.value), c.text);
    }
    EXPECT_EQ(compact(Json("\xf0\x9f\x98\x80"), NonAscii::escape), "\"\\ud83d\\ude00\"");
    // Keys are escaped like values.
    Json keyed = {{"\xc3\xa9", 1}};
    EXPECT_EQ(compact(keyed, NonAscii::escape), "{\"\\u00e9\": 1}");
    EXPECT_EQ(indented(keyed), "{\n  \"\xc3\xa9\": 1\n}");
}

// A repeated key replaces the value where the key first stood, even with another type. A later
// null is stored and does not remove the key.
TEST(Json, DuplicateKeysKeepFirstPlaceAndLastValue) {
    Json value = parse(R"({"a": 1, "b": 2, "a": {"x": 3}, "c": 4, "b": null})");
    EXPECT_EQ(compact(value), R"({"a": {"x": 3}, "b": null, "c": 4})");
}

// Lines and columns count from 1, and input that ends too early is reported one past its last
// character: "[1, 2" has five, hence column 6. Overflow and depth errors carry no position.
TEST(Json, ParseFailuresAreShortValidationErrors) {
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"tru", "Invalid JSON at line 1, column 4: invalid literal"},
        {"",
         "Invalid JSON at line 1, column 1: unexpected end of input; expected '[', '{', or a "
         "literal"},
        {"{\"a\": 1,\n \"b\" 2}",
         "Invalid JSON at line 2, column 6: unexpected number literal; expected ':'"},
        {"[1, 2", "Invalid JSON at line 1, column 6: unexpected end of input; expected ']'"},
        {"1 2",
         "Invalid JSON at line 1, column 3: unexpected number literal; expected end of input"},
        {"\"\xff\"", "Invalid JSON at line 1, column 2: invalid string: ill-formed UTF-8 byte"},
        {"\"\\ud800\"",
         "Invalid JSON at line 1, column 8: invalid string: surrogate U+D800..U+DBFF must be "
         "followed by U+DC00..U+DFFF"},
        {"[\"\\udc00\"]",
         "Invalid JSON at line 1, column 8: invalid string: surrogate U+DC00..U+DFFF must follow "
         "U+D800..U+DBFF"},
        // The text read last may be a key or a password: it is never quoted.
        {R"({"private": "c2VjcmV0IGtleSBieXRlcw)" + std::string("\x01\"}"),
         "Invalid JSON at line 1, column 36: invalid string: control character U+0001 (SOH) must "
         "be escaped to \\u0001"},
        {"1e500", "Invalid JSON: number overflow parsing '1e500'"},
        // Deeper than any of our formats, in arrays and objects alike; a bracket inside a text
        // does not count.
        {std::string(65, '[') + std::string(65, ']'), "Invalid JSON: nested deeper than 64 levels"},
        {[] {
             std::string text;
             for (int i = 0; i < 65; ++i) text += "{\"a\": ";
             return text + "1" + std::string(65, '}');
         }(),
         "Invalid JSON: nested deeper than 64 levels"},
        {std::string(100000, '[') + std::string(100000, ']'),
         "Invalid JSON: nested deeper than 64 levels"},
        {"\xEF\xBB\xBF{}", "Unexpected byte-order mark at the start of the JSON text"},
    };
    for (const auto& c : cases) {
        // Some rows are 200000 characters long, so the trace shows only the start.
        SCOPED_TRACE(c.text.substr(0, 20));
        try {
            parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const ValidationError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// Exactly max_depth levels still parse. The thousand brackets inside the string add nothing to the
// depth, which is 1 there.
TEST(Json, NestingUpToTheLimitParses) {
    const std::string deepest = std::string(max_depth, '[') + std::string(max_depth, ']');
    EXPECT_EQ(compact(parse(deepest)), deepest);
    const std::string quoted = "[\"" + std::string(1000, '[') + "\"]";
    EXPECT_EQ(compact(parse(quoted)), quoted);
}

// At most one mark is skipped, and only as the very first bytes: a second one, or one after a
// blank, is refused.
TEST(Json, ByteOrderMarkOnlyWhereTheFormatAllowsOne) {
    EXPECT_EQ(compact(parse("\xEF\xBB\xBF[1]", Bom::allow)), "[1]");
    EXPECT_EQ(compact(parse("[1]", Bom::allow)), "[1]");
    EXPECT_THROW(parse("\xEF\xBB\xBF\xEF\xBB\xBF[1]", Bom::allow), ValidationError);
    EXPECT_THROW(parse(" \xEF\xBB\xBF[1]", Bom::allow), ValidationError);
}

TEST(Json, WritingADeepValueBuiltInMemoryDoesNotOverflowTheStack) {
    const std::size_t depth = 200000;
    Json value = Json::array();
    for (std::size_t i = 1; i < depth; ++i) {
        Json outer = Json::array();
        // Moved, not copied: copying would duplicate all the levels built so far on each pass.
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    EXPECT_EQ(compact(value), std::string(depth, '[') + std::string(depth, ']'));

    // Indentation grows with depth, so the indented layout is checked on a smaller document.
    const std::size_t small = 1000;
    // At 200000 levels the indentation alone would take about 80 GB; at 1000 it is about 2 MB.
    Json nested = Json::array();
    for (std::size_t i = 1; i < small; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(nested));
        nested = std::move(outer);
    }
    std::string lines = indented(nested);
    // Each of the 999 outer arrays adds a line break after its opening bracket and one before its
    // closing bracket, 1998 in all. The innermost is written as "[]" and adds none.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), static_cast<long>(2 * (small - 1)));
    EXPECT_NE(lines.find("\n" + std::string(2 * (small - 1), ' ') + "[]\n"), std::string::npos);
    EXPECT_TRUE(lines.starts_with("[\n  [\n    [\n"));
    EXPECT_TRUE(lines.ends_with("\n    ]\n  ]\n]"));
}

// A Json can hold ill-formed bytes, so the check falls to the writers, for values and keys alike.
TEST(Json, WritingTextThatIsNotUtf8IsAValidationError) {
    EXPECT_THROW(compact(Json("ok\xff")), ValidationError);
    EXPECT_THROW(indented(Json({{"k\xc3", 1}})), ValidationError);
}

}  // namespace
}  // namespace quolt::json
