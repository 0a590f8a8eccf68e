/*
 * Compares encode(), encode_url() and decode() with fixed vectors, then with each other in round
 * trips, and last feeds decode() malformed text. Together the tests pin down that unused low bits
 * in the last character are ignored, while wrong characters, lengths and padding are refused.
 */
#include "quolt/base64.hpp"

#include <gtest/gtest.h>

#include "quolt/errors.hpp"

namespace quolt::base64 {
namespace {

// The lengths cover all three remainders: one byte left over gives "==", two give "=", none gives
// no padding. The bytes fb ff bf split into the values 62, 63, 62, 63, the two characters in which
// the alphabets differ.
TEST(Base64, KnownVectorsBothAlphabets) {
    struct Case {
        std::string bytes;
        const char* standard;
        const char* url;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA==", "-_-_AA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(encode(c.bytes), c.standard);
        EXPECT_EQ(encode_url(c.bytes), c.url);
        EXPECT_EQ(decode(c.standard), c.bytes);
    }
}

TEST(Base64, RoundTripsEveryByteAtEveryLength) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        // 167 is odd, so the 256 steps produce each byte value exactly once.
        bytes += static_cast<char>((i * 167 + 13) & 0xff);
        ASSERT_EQ(decode(encode(bytes)), bytes) << "length " << bytes.size();
    }
}

TEST(Base64, ThirtyTwoByteKeyIgnoresLowBitsOfLastCharacter) {
    // 43 characters and one '=': the last character carries two bits beyond the 32 bytes.
    std::string key(32, '\0');
    std::string canonical = encode(key);
    ASSERT_EQ(canonical, std::string(43, 'A') + "=");
    // 42 characters hold 252 bits and the last one adds four. 'B', 'C' and 'D' stand for 1, 2 and
    // 3, so they differ from 'A' only in the two bits left over.
    for (char last : {'B', 'C', 'D'}) {
        std::string text = std::string(42, 'A') + last + "=";
        EXPECT_EQ(decode(text), key) << text;
    }
    EXPECT_EQ(decode("Zh=="), "f");  // non-canonical "Zg==" too
    EXPECT_EQ(decode(std::string(44, 'A')).size(), 33u);
}

// The cases also fix the order of the checks: "Zm9v YmFy" has nine characters yet must report the
// alphabet, and "Zg===" must report its length before its padding.
TEST(Base64, RefusesWithDistinctMessages) {
    const std::string outside = "Invalid Base64: character outside the alphabet";
    const std::string length = "Invalid Base64: length is not a multiple of four";
    const std::string padding = "Invalid Base64: misplaced padding";
    struct Case {
        std::string text;
        const std::string& message;
    } cases[] = {
        {"Zm9v YmFy", outside},   {"Zm9vYmFy\n", outside},
        {"Zm9v\tYmFy", outside},  {"Zm9-", outside},
        {"Zm9_", outside},        {"Zm9.", outside},
        {"Zm9\xc3\xa9", outside}, {std::string("Zm9\0", 4), outside},
        {"Zm9", length},          {"Zm9vY", length},
        {"Zg=", length},          {"Zg===", length},
        {"Z===", padding},        {"====", padding},
        {"Zg==Zg==", padding},    {"Z=g=", padding},
        {"=Zg=", padding},        {"Zm9v=Zg=", padding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            decode(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const ValidationError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace quolt::base64
