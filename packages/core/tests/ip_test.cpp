/*
 * Table-driven tests pin which address, interface and network texts the IP parsers accept, the
 * exact wording of their refusals, and which IPv4 addresses and networks count as public. Rows run
 * under SCOPED_TRACE, so a failed expectation names its input and the loop goes on. Refusal tests
 * call the parser inside a try block: a normal return records a failure, while a ValidationError
 * has its message compared. The tests share helpers but no changing state, so their order does not
 * matter.
 */
#include "quolt/ip.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "quolt/errors.hpp"

namespace quolt::ip {
namespace {

using ::testing::HasSubstr;

std::string hex_bytes(const Address& a) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // An IPv4 address sits in the first four bytes, and the rest are not looked at. Any other
    // version is dumped as 16 bytes, which is why the tests compare the version separately.
    std::size_t size = a.version == 4 ? 4 : 16;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[a.bytes[i] >> 4];
        out += digits[a.bytes[i] & 15];
    }
    return out;
}

TEST(Ipv4, AcceptsDottedDecimalAndFormatsBack) {
    struct Case {
        const char* text;
        std::uint32_t value;
    } cases[] = {
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xffffffffu},
        {"8.8.8.8", 0x08080808u},
        {"10.0.200.1", 0x0a00c801u},
        {"192.168.0.10", 0xc0a8000au},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_ipv4(c.text), c.value);
        EXPECT_EQ(format_ipv4(c.value), c.text);
    }
}

TEST(Ipv4, RefusesEverythingElseNamingTheText) {
    const char* cases[] = {
        "",           "1.2.3",    "1.2.3.4.5", "01.2.3.4", "1.2.3.00", "1.2.3.256",
        "1.2.3.1000", "1..3.4",   "1.2.3.4.",  ".1.2.3",   " 1.2.3.4", "1.2.3.4 ",
        "1.2.3.-4",   "1.2.3.+4", "0x1.2.3.4", "1.2.3.a",  "::1",      "1.2.3.4/32",
        "１.2.3.4",  // a full-width digit is not an ASCII digit
        "134744072",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        try {
            // Only a ValidationError counts as a refusal. Any other exception leaves the loop and
            // fails the test, with the later rows not run.
            parse_ipv4(text);
            ADD_FAILURE() << "accepted";
        } catch (const ValidationError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid IPv4 address: \"") + text + "\"");
        }
    }
}

TEST(Address, AcceptsIpv4AndEveryIpv6TextForm) {
    struct Case {
        const char* text;
        int version;
        const char* hex;
        // The text after '%', with its case kept; empty when the address has no zone.
        const char* zone;
    } cases[] = {
        {"1.2.3.4", 4, "01020304", ""},
        {"::", 6, "00000000000000000000000000000000", ""},
        {"::1", 6, "00000000000000000000000000000001", ""},
        {"1::", 6, "00010000000000000000000000000000", ""},
        {"2001:db8::1", 6, "20010db8000000000000000000000001", ""},
        {"2001:DB8:0:0:0:0:0:1", 6, "20010db8000000000000000000000001", ""},
        {"1:2:3:4:5:6:7:8", 6, "00010002000300040005000600070008", ""},
        {"1:2:3:4:5:6:7::", 6, "00010002000300040005000600070000", ""},
        {"::2:3:4:5:6:7:8", 6, "00000002000300040005000600070008", ""},
        {"1:2:3::6:7:8", 6, "00010002000300000000000600070008", ""},
        {"ffff:FFFF:0fff:fff:ff:f::", 6, "ffffffff0fff0fff00ff000f00000000", ""},
        {"::ffff:192.0.2.1", 6, "00000000000000000000ffffc0000201", ""},
        {"::192.0.2.1", 6, "000000000000000000000000c0000201", ""},
        {"1:2:3:4:5:6:1.2.3.4", 6, "00010002000300040005000601020304", ""},
        {"1::5:6:1.2.3.4", 6, "00010000000000000005000601020304", ""},
        {"fe80::1%eth0", 6, "fe800000000000000000000000000001", "eth0"},
        {"fe80::1%1", 6, "fe800000000000000000000000000001", "1"},
        {"::ffff:1.2.3.4%Zone_1.a-b", 6, "00000000000000000000ffff01020304", "Zone_1.a-b"},
        {"fe80::1%123456789012345", 6, "fe800000000000000000000000000001", "123456789012345"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Address a = parse_address(c.text);
        EXPECT_EQ(a.version, c.version);
        EXPECT_EQ(hex_bytes(a), c.hex);
        EXPECT_EQ(a.zone, c.zone);
    }
}

// One message serves every kind of malformed address. The rows are short and printable, so the
// message repeats them unchanged; cutting and replacing characters is tested separately below.
TEST(Address, RefusesMalformedText) {
    const char* cases[] = {
        "",
        ":",
        ":::",
        "1:2:3:4:5:6:7",      // too few groups without "::"
        "1:2:3:4:5:6:7:8:9",  // too many
        "1:2:3:4:5:6:7:8::",  // "::" must stand for at least one group
        "::1:2:3:4:5:6:7:8",
        "1::2::3",         // two "::"
        ":1:2:3:4:5:6:7",  // lone leading colon
        "1:2:3:4:5:6:7:",  // lone trailing colon
        "12345::",         // five hex digits
        "g::",
        "1:2:3:4:5:6:7:1.2.3.4",  // the IPv4 tail fills two groups
        "::1.2.3",
        "::01.2.3.4",  // the tail follows the strict IPv4 rules
        "::1.2.3.4:5",
        "::1.2.3.4::",
        "1.2.3.4::",
        "fe80::1%",  // empty zone
        "fe80::1%a%b",
        // Zone names are interface names: no blank, nothing beyond ASCII, at most 15 characters.
        "fe80::1%a b",
        "fe80::1%a/b",
        "fe80::1%\xC3\xA9",
        "fe80::1%1234567890123456",
        "1.2.3.4%eth0",  // zones belong to IPv6 only
        "[::1]",
        " ::1",
        "::1 ",
        "localhost",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        try {
            parse_address(text);
            ADD_FAILURE() << "accepted";
        } catch (const ValidationError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid IP address: \"") + text + "\"");
        }
    }
}

TEST(Address, MessageQuotesAShortPrintableText) {
    try {
        // Of these 102 bytes the message keeps the first 64 and adds "...", so the two unprintable
        // bytes at the end never show.
        parse_address(std::string(100, 'x') + "\x01\xff");
        // Unlike ADD_FAILURE in the loops, FAIL returns from the test at once, so the second half
        // would not run.
        FAIL();
    } catch (const ValidationError& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid IP address: \"" + std::string(64, 'x') + "...\"");
    }
    try {
        // The tab and the stray 0xff each turn into one '?', while 0xc3 0xa9 is a complete UTF-8
        // character and is kept.
        parse_address("a\tb\xff\xc3\xa9");
        FAIL();
    } catch (const ValidationError& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid IP address: \"a?b?\xc3\xa9\"");
    }
}

// Shared by the interface and network tests. The prefix is the number of network bits expected,
// also where the text gives a mask.
struct PrefixCase {
    const char* text;
    int version;
    unsigned prefix;
};

TEST(Interface, AcceptsPrefixLengthsAndMasks) {
    const PrefixCase cases[] = {
        {"10.8.1.2", 4, 32},
        {"10.8.1.2/24", 4, 24},  // host bits are fine in an interface address
        {"10.8.1.2/0", 4, 0},
        {"10.8.1.2/32", 4, 32},
        {"10.8.1.2/024", 4, 24},  // leading zeros in a length
        {"10.8.1.2/255.255.255.0", 4, 24},
        {"10.8.1.2/255.255.255.255", 4, 32},
        {"10.8.1.2/0.0.0.0", 4, 0},  // a netmask first, so not a host mask of /32
        {"10.8.1.2/0.0.0.255", 4, 24},
        {"10.8.1.2/0.255.255.255", 4, 8},
        {"10.8.1.2/255.0.0.0", 4, 8},
        {"10.8.1.2/128.0.0.0", 4, 1},
        {"10.8.1.2/127.255.255.255", 4, 1},  // host mask
        {"fd00::2", 6, 128},
        {"fd00::2/64", 6, 64},
        {"fd00::2/128", 6, 128},
        {"fe80::1%eth0/64", 6, 64},
        {"::ffff:1.2.3.4/96", 6, 96},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Interface i = parse_interface(c.text);
        EXPECT_EQ(i.address.version, c.version);
        EXPECT_EQ(i.prefix, c.prefix);
    }
    // The host part survives: the last byte is still 02, not cleared to 00 by the /24.
    EXPECT_EQ(hex_bytes(parse_interface("10.8.1.2/255.255.255.0").address), "0a080102");
    EXPECT_EQ(parse_interface("fe80::1%eth0/64").address.zone, "eth0");
}

TEST(Interface, RefusesBadPrefixesWithTheirOwnMessage) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"10.0.0.0/33", "Invalid prefix length in \"10.0.0.0/33\""},
        {"10.0.0.0/", "Invalid prefix length in \"10.0.0.0/\""},
        {"10.0.0.0/24/8", "Invalid prefix length in \"10.0.0.0/24/8\""},
        {"10.0.0.0/-1", "Invalid prefix length in \"10.0.0.0/-1\""},
        {"10.0.0.0/+8", "Invalid prefix length in \"10.0.0.0/+8\""},
        {"10.0.0.0/ 8", "Invalid prefix length in \"10.0.0.0/ 8\""},
        {"10.0.0.0/99999999999999999999",
         "Invalid prefix length in \"10.0.0.0/99999999999999999999\""},
        {"10.0.0.0/２４", "Invalid prefix length in \"10.0.0.0/２４\""},
        {"10.0.0.0/255.255.0.255", "Invalid netmask in \"10.0.0.0/255.255.0.255\""},
        {"10.0.0.0/0.255.0.255", "Invalid netmask in \"10.0.0.0/0.255.0.255\""},
        {"10.0.0.0/255.255.255.00", "Invalid prefix length in \"10.0.0.0/255.255.255.00\""},
        {"fd00::/129", "Invalid prefix length in \"fd00::/129\""},
        {"fd00::/ffff::", "Invalid prefix length in \"fd00::/ffff::\""},
        {"fd00::/255.255.255.0", "Invalid prefix length in \"fd00::/255.255.255.0\""},
        {"10.0.0.256/8", "Invalid IP address: \"10.0.0.256/8\""},
        {"/8", "Invalid IP address: \"/8\""},
        {"", "Invalid IP address: \"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse_interface(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const ValidationError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(Network, RequiresZeroHostBits) {
    const PrefixCase accepted[] = {
        {"10.8.0.0/24", 4, 24},
        {"0.0.0.0/0", 4, 0},
        {"10.8.1.2", 4, 32},
        {"10.8.1.2/32", 4, 32},
        {"10.8.0.0/255.255.0.0", 4, 16},
        {"10.8.0.0/0.0.255.255", 4, 16},
        {"128.0.0.0/1", 4, 1},
        {"::/0", 6, 0},
        {"fd00::/8", 6, 8},
        {"2001:db8::/32", 6, 32},
        {"fd00::80/121", 6, 121},
        {"fd00::2", 6, 128},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.text);
        Interface n = parse_network(c.text);
        EXPECT_EQ(n.address.version, c.version);
        EXPECT_EQ(n.prefix, c.prefix);
    }
    const char* refused[] = {"10.8.1.2/24",  "10.8.0.1/24", "0.0.0.1/0",
                             "129.0.0.0/0",  "10.9.0.0/15", "fd00::1/64",
                             "fd00::80/120", "::1/127",     "8000::/0"};
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        try {
            parse_network(text);
            ADD_FAILURE() << "accepted";
        } catch (const ValidationError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Host bits set in network \"") + text + "\"");
        }
    }
    // Syntax errors come before the host-bit test.
    EXPECT_THROW(
        {
            try {
                parse_network("10.8.1.2/33");
            } catch (const ValidationError& e) {
                EXPECT_THAT(e.what(), HasSubstr("Invalid prefix length"));
                // Thrown on so that EXPECT_THROW sees it; if it ended here, the macro would report
                // that nothing was thrown.
                throw;
            }
        },
        ValidationError);
}

TEST(PublicIpv4, BlockBoundaries) {
    struct Case {
        const char* address;
        bool is_public;
    } cases[] = {
        {"0.0.0.0", false},         {"0.255.255.255", false},   {"1.0.0.0", true},
        {"9.255.255.255", true},    {"10.0.0.0", false},        {"10.255.255.255", false},
        {"11.0.0.0", true},         {"100.63.255.255", true},   {"100.64.0.0", false},
        {"100.127.255.255", false}, {"100.128.0.0", true},      {"126.255.255.255", true},
        {"127.0.0.1", false},       {"128.0.0.0", true},        {"169.253.255.255", true},
        {"169.254.0.1", false},     {"169.255.0.0", true},      {"172.15.255.255", true},
        {"172.16.0.0", false},      {"172.31.255.255", false},  {"172.32.0.0", true},
        {"191.255.255.255", true},  {"192.0.0.0", false},       {"192.0.0.8", false},
        {"192.0.0.9", true},        {"192.0.0.10", true},       {"192.0.0.11", false},
        {"192.0.0.255", false},     {"192.0.1.0", true},        {"192.0.2.0", false},
        {"192.0.2.255", false},     {"192.0.3.0", true},        {"192.167.255.255", true},
        {"192.168.0.0", false},     {"192.168.255.255", false}, {"192.169.0.0", true},
        {"198.17.255.255", true},   {"198.18.0.0", false},      {"198.19.255.255", false},
        {"198.20.0.0", true},       {"198.51.99.255", true},    {"198.51.100.0", false},
        {"198.51.101.0", true},     {"203.0.112.255", true},    {"203.0.113.5", false},
        {"203.0.114.0", true},      {"224.0.0.1", true},        {"239.255.255.255", true},
        {"240.0.0.0", false},       {"255.255.255.255", false}, {"8.8.8.8", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_public_ipv4(parse_ipv4(c.address)), c.is_public);
    }
}

TEST(PublicIpv4, Networks) {
    struct Case {
        const char* network;
        bool is_public;
    } cases[] = {
        {"10.0.0.0/8", false},         {"10.1.0.0/16", false},   {"8.0.0.0/7", true},
        {"10.0.0.0/7", true},  // 10/7 spans 10/8 and 11/8: its ends lie in different blocks
        {"0.0.0.0/0", true},           {"192.0.0.0/24", false},  {"192.0.0.8/30", false},
        {"192.0.0.8/31", true},        {"192.0.0.10/31", true},  {"192.0.0.9/32", true},
        {"192.0.0.11/32", false},      {"192.0.0.0/23", true},   {"240.0.0.0/4", false},
        {"255.255.255.255/32", false}, {"224.0.0.0/4", true},    {"100.64.0.0/10", false},
        {"100.0.0.0/9", true},         {"172.16.0.0/12", false}, {"172.0.0.0/11", true},
        {"198.18.0.0/15", false},      {"198.18.0.0/16", false}, {"127.0.0.1/32", false},
        {"8.8.8.8/32", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.network);
        Interface n = parse_network(c.network);
        // Takes the text before the slash, so each row here needs one, even for a single address.
        std::string address(c.network, std::strchr(c.network, '/'));
        EXPECT_EQ(is_public_ipv4_network(parse_ipv4(address), n.prefix), c.is_public);
    }
}

}  // namespace
}  // namespace quolt::ip
