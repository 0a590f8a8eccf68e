/*
 * Checks hashing, random values, comparison and X25519 keys. Where the result is fixed, it is
 * compared with known vectors; where it is random, the tests look at length, alphabet and form,
 * and at whether two draws differ. from_hex() turns the key vectors into the raw bytes that
 * x25519_public_key() takes, and hex() turns the results back.
 */
#include "quolt/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "quolt/errors.hpp"

namespace quolt::crypto {
namespace {

// The 56-byte message leaves no room in its 64-byte block for the padding and the length, so it
// needs a second block. The million letters run through many blocks.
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
    // Covers a leading zero digit and bytes from 0x80 up, which are negative where char is signed.
    EXPECT_EQ(hex(std::string("\x00\x01\x7f\x80\xff", 5)), "00017f80ff");
}

// True for empty text as well, which the token of zero bytes relies on.
bool all_of_set(const std::string& text, std::string_view allowed) {
    return text.find_first_not_of(allowed) == std::string::npos;
}

// A token is Base64 without padding, so its length is the bits divided by six, rounded up: 32
// bytes are 256 bits and give 43 characters.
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
        // Joins the five groups without their hyphens: 8, 4, 4, 4 and 12 digits.
        std::string digits =
            id.substr(0, 8) + id.substr(9, 4) + id.substr(14, 4) + id.substr(19, 4) + id.substr(24);
        EXPECT_TRUE(all_of_set(digits, "0123456789abcdef")) << id;
        EXPECT_EQ(id[14], '4') << id;                                                    // version
        // The top two bits of this digit are fixed to 10, which leaves 8, 9, a and b.
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;  // variant
        seen.insert(id);
    }
    // The set drops duplicates, so a smaller size means that an id was repeated.
    EXPECT_EQ(seen.size(), 64u);
}

// The pairs differ in the first byte, in the last, in length, or only behind a zero byte, where a
// comparison of C strings would stop too early. Each pair is tried in both orders.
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

// Takes two digits at a time; an odd digit at the end is dropped.
std::string from_hex(std::string_view digits) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes += static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16));
    return bytes;
}

// The key pairs of Alice and Bob from RFC 7748, section 6.1.
TEST(Crypto, X25519PublicKeyOfKnownPrivateKeys) {
    struct Case {
        const char* private_key;
        const char* public_key;
    } cases[] = {
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(x25519_public_key(from_hex(c.private_key))), c.public_key);
    // Empty, one byte short and one byte long: only 32 bytes are a private key.
    for (std::size_t size : {0, 31, 33}) {
        EXPECT_THROW(x25519_public_key(std::string(size, 'k')), ValidationError) << size;
    }
}

TEST(Crypto, X25519KeyPairsMatchAndDiffer) {
    const X25519KeyPair first = x25519_key_pair();
    const X25519KeyPair second = x25519_key_pair();
    for (const auto* pair : {&first, &second}) {
        // Asserted first because the call below throws for any other size.
        ASSERT_EQ(pair->private_key.size(), 32u);
        EXPECT_EQ(x25519_public_key(pair->private_key), pair->public_key);
    }
    EXPECT_NE(first.private_key, second.private_key);
    EXPECT_NE(first.public_key, second.public_key);
}

}  // namespace
}  // namespace quolt::crypto
