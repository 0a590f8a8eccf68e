#include "quolt/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quolt::crypto {
namespace {

TEST(Crypto, Sha256KnownVectors) {
    struct Case {
        std::string data;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.data), c.digest);
        Sha256Digest raw = sha256(c.data);
        EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())),
                  c.digest);
    }
    EXPECT_EQ(hex(std::string("\x00\x01\x7f\x80\xff", 5)), "00017f80ff");
}

bool all_of_set(const std::string& text, std::string_view allowed) {
    return text.find_first_not_of(allowed) == std::string::npos;
}

TEST(Crypto, RandomBytesAndTokens) {
    EXPECT_EQ(random_bytes(0).size(), 0u);
    EXPECT_EQ(random_bytes(100000).size(), 100000u);
    EXPECT_NE(random_bytes(32), random_bytes(32));

    const std::string_view url_alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    struct Case {
        std::size_t bytes, characters;
    } cases[] = {{36, 48}, {32, 43}, {1, 2}, {0, 0}};
    for (const auto& c : cases) {
        std::string token = random_token(c.bytes);
        EXPECT_EQ(token.size(), c.characters);
        EXPECT_TRUE(all_of_set(token, url_alphabet)) << token;
    }
    EXPECT_NE(random_token(36), random_token(36));
}

TEST(Crypto, Uuid4Form) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::string id = uuid4();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t at : {8, 13, 18, 23}) EXPECT_EQ(id[at], '-') << id;
        std::string digits =
            id.substr(0, 8) + id.substr(9, 4) + id.substr(14, 4) + id.substr(19, 4) + id.substr(24);
        EXPECT_TRUE(all_of_set(digits, "0123456789abcdef")) << id;
        EXPECT_EQ(id[14], '4') << id;                                                    // version
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;  // variant
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Crypto, EqualConstantTime) {
    struct Case {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"secret", "secret", true},
        {"secret", "secreT", false},
        {"secret", "Secret", false},
        {"secret", "secret2", false},
        {"secret", "", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equal_constant_time(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(equal_constant_time(c.b, c.a), c.equal);
    }
}

}  // namespace
}  // namespace quolt::crypto
