/*
 * Pins down how an AWG configuration is reduced to a subnet, a generation, peer names and ports,
 * and how two subnets are compared. Most tests walk a table, with a trace or message that names
 * the failing row. One test goes through FakeServer, whose transcript shows what was asked of the
 * server.
 */
#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "quolt/errors.hpp"
#include "quolt/setup/awg_conf.hpp"

namespace quolt::setup::testing {
namespace {

// The address has host bits set, so the expected subnet proves masking. The peer names stand in
// lines that start with #, which the parser therefore cannot simply drop.
constexpr const char* kServerConf = R"([Interface]
PrivateKey = aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=
Address = 172.16.17.1/24
MTU = 1280
ListenPort = 51820
Jc = 4

[Peer]
#_Name = my_phone
PublicKey = c2VydmVyIHB1YmxpYyBrZXkgZm9yIHRoZSB0ZXN0cyE=
AllowedIPs = 172.16.17.2/32

[Peer]
#_Name = my_laptop
PublicKey = c2VydmVyIHB1YmxpYyBrZXkgZm9yIHRoZSB0ZXN0cyE=
AllowedIPs = 172.16.17.3/32
)";

TEST(AwgConf, ReadsAddressGenerationAndPeers) {
    struct Case {
        std::string name;
        std::string text;
        std::string subnet;
        std::string generation;
    };
    const std::vector<Case> cases = {
        {"installer's own layout", kServerConf, "172.16.17.0/24", "2.0"},
        {"second address and blanks", "  address=172.16.61.9/20 , fd00::1/64\r\n", "172.16.48.0/20",
         "2.0"},
        {"no prefix is one host", "Address = 203.0.113.7\n", "203.0.113.7/32", "2.0"},
        {"first Address wins", "Address = 10.1.2.3/16\nAddress = 10.9.9.9/24\n", "10.1.0.0/16",
         "2.0"},
        {"empty value is passed over", "Address =\nAddress = 10.9.9.9/24\n", "10.9.9.0/24", "2.0"},
        {"header protection key", "Address = 10.0.0.1/24\n HeaderProtectionKey = abc\n",
         "10.0.0.0/24", "3.1"},
        {"header protection key in lower case",
         "Address = 10.0.0.1/24\nheaderprotectionkey = abc\n", "10.0.0.0/24", "2.0"},
        {"key in a comment", "Address = 10.0.0.1/24\n# HeaderProtectionKey = abc\n", "10.0.0.0/24",
         "2.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AwgState state = awg_state("Entry", c.text);
        EXPECT_EQ(state.subnet, c.subnet);
        EXPECT_EQ(state.generation, c.generation);
    }
    EXPECT_EQ(read_awg_conf(kServerConf).peer_names,
              (std::vector<std::string>{"my_phone", "my_laptop"}));
    // Ports are compared as text, the form in which the parser hands them over.
    EXPECT_EQ(read_awg_conf(kServerConf).listen_ports, std::vector<std::string>{"51820"});
}

TEST(AwgConf, RefusesWhatGivesNoIpv4Subnet) {
    struct Case {
        std::string text;
        std::string message;  // empty: the parser's own
    };
    // "Addresses" must not match as a longer form of Address. An IPv6 address in first place is
    // refused even though an IPv4 one follows. In the last row \xC3 opens a two-byte UTF-8
    // sequence that "(" cannot complete.
    const std::vector<Case> cases = {
        {"[Interface]\nPrivateKey = x\n", "Exit: no Address in awg0.conf"},
        {"#Address = 10.0.0.1/24\nAddresses = 10.0.0.1/24\n", "Exit: no Address in awg0.conf"},
        {"Address = fd00::1/64, 10.0.0.1/24\n", "IPv4 subnet required"},
        {"Address = 10.0.0.300/24\n", ""},
        {"Address = 10.0.0.1/24\n\xC3(\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            awg_state("Exit", c.text);
            // This records a failure without throwing, so the catch below does not see it and the
            // remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const Error& failure) {
            if (!c.message.empty()) {
                EXPECT_EQ(failure.what(), c.message);
                EXPECT_STREQ(failure.kind(), "Refusal");
            } else {
                // Only the kind is checked here, which leaves the parser free to change its
                // wording.
                EXPECT_STREQ(failure.kind(), "ValidationError");
            }
        }
    }
}

TEST(AwgConf, ReadsTheServersFile) {
    FakeServer server("Entry", "192.0.0.9");
    server.files[kAwgConf] = {"Address = 172.16.61.1/24\nHeaderProtectionKey = k\n", 0600};
    AwgState state = awg_subnet_and_generation(server);
    EXPECT_EQ(state.subnet, "172.16.61.0/24");
    EXPECT_EQ(state.generation, "3.1");
    // The exact transcript proves that one read serves both the subnet and the generation.
    EXPECT_EQ(server.transcript(),
              std::vector<std::string>{"read /etc/amnezia/amneziawg/awg0.conf"});
}

TEST(SubnetsOverlap, Table) {
    struct Case {
        const char* first;
        const char* second;
        bool overlap;
    };
    const std::vector<Case> cases = {
        {"172.16.17.0/24", "172.16.61.0/24", false}, {"172.16.17.0/24", "172.16.17.0/24", true},
        {"172.16.0.0/16", "172.16.61.0/24", true},   {"10.253.31.0/30", "10.253.31.4/30", false},
        {"10.253.31.0/24", "10.253.31.0/30", true},  {"0.0.0.0/0", "1.2.3.4/32", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(subnets_overlap(c.first, c.second), c.overlap) << c.first << " " << c.second;
        // Swapping the arguments checks that the answer does not depend on which range is the
        // larger.
        EXPECT_EQ(subnets_overlap(c.second, c.first), c.overlap) << c.second << " " << c.first;
    }
}

}  // namespace
}  // namespace quolt::setup::testing
