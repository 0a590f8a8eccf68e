/*
 * Checks make_link_config, which rewrites an issued client profile into one for a link to the
 * given address. The first test compares whole texts, so line ends and blank lines count as much
 * as values. The second lists profiles that must be refused, with the exact message.
 */
#include <gtest/gtest.h>

#include "quolt/errors.hpp"
#include "quolt/setup/link_config.hpp"

namespace quolt::setup::testing {
namespace {

// The client manager's layout of a client profile.
constexpr const char* kIssued = R"([Interface]
PrivateKey = aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=
Address = 172.16.61.2/32
DNS = 1.1.1.1, 1.0.0.1
MTU = 1280
Jc = 4

[Peer]
PublicKey = c2VydmVyIHB1YmxpYyBrZXkgZm9yIHRoZSB0ZXN0cyE=
Endpoint = vpn.example.net:51821
AllowedIPs = 0.0.0.0/0, ::/0
PersistentKeepalive = 33
)";

// Compared with kIssued, Table = off comes first under [Interface], the DNS line is gone, and the
// endpoint has the given address with the old port 51821. Table = off keeps the tunnel's start
// script from adding routes, although AllowedIPs covers every address.
constexpr const char* kLink = R"([Interface]
Table = off
PrivateKey = aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=
Address = 172.16.61.2/32
MTU = 1280
Jc = 4

[Peer]
PublicKey = c2VydmVyIHB1YmxpYyBrZXkgZm9yIHRoZSB0ZXN0cyE=
Endpoint = 192.0.0.10:51821
AllowedIPs = 0.0.0.0/0, ::/0
PersistentKeepalive = 33
)";

TEST(MakeLinkConfig, TableOfProfiles) {
    struct Case {
        std::string name;
        std::string raw;
        std::string link;
    };
    // Keys match in any case and spacing, and rewritten lines get one fixed form. Blank lines
    // right before a dropped or replaced line go with it. In the case with two endpoints the
    // bracketed IPv6 one isn't usable, so the port is 8 from the second line, yet the first line
    // is the one rewritten.
    const std::vector<Case> cases = {
        {"issued profile", kIssued, kLink},
        {"table replaced where it stands",
         "[Interface]\nPrivateKey = k\n\n  table=auto\n[Peer]\nEndpoint = 1.2.3.4:5\n",
         "[Interface]\nPrivateKey = k\nTable = off\n[Peer]\nEndpoint = 192.0.0.10:5\n"},
        {"dns in any case with blank lines before it, CR LF kept",
         "[Interface]  \r\n\r\nPrivateKey = k\r\n\r\n\r\n dns =1.1.1.1\r\n[Peer]\r\n"
         "Endpoint=h:1\r\n",
         "[Interface]\r\nTable = off\r\nPrivateKey = k\r\n[Peer]\r\nEndpoint = 192.0.0.10:1\r\n"},
        {"DNS-like keys stay", "[Interface]\nDNSSEC = on\n[Peer]\nendpoint = 10.1.1.1:7 \n",
         "[Interface]\nTable = off\nDNSSEC = on\n[Peer]\nEndpoint = 192.0.0.10:7\n"},
        {"the first usable endpoint gives the port; the first endpoint line is replaced",
         "[Interface]\n[Peer]\n\nEndpoint = [fd00::1]:9\nEndpoint = a:8\n",
         "[Interface]\nTable = off\n[Peer]\nEndpoint = 192.0.0.10:8\nEndpoint = a:8\n"},
        {"no line end at the end", "[Interface]\n[Peer]\nEndpoint = a:8",
         "[Interface]\nTable = off\n[Peer]\nEndpoint = 192.0.0.10:8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(make_link_config(c.raw, "192.0.0.10"), c.link);
    }
}

TEST(MakeLinkConfig, RefusesProfilesItCannotUse) {
    struct Case {
        std::string raw;
        std::string message;
    };
    // Section names are case-sensitive, unlike keys, so [interface] counts as missing. The
    // endpoints fail for a bracketed IPv6 host, a missing port, a space in the host and a port
    // that isn't a plain number.
    const std::vector<Case> cases = {
        {"[Interface]\nEndpoint = a:1\n",
         "Output profile from foreign AWG server does not contain required sections"},
        {"[interface]\n[Peer]\nEndpoint = a:1\n",
         "Output profile from foreign AWG server does not contain required sections"},
        {"[Interface]\n[Peer]\nEndpoint = [fd00::1]:51820\n",
         "Peer profile Endpoint must contain a host:port"},
        {"[Interface]\n[Peer]\nEndpoint = host\n",
         "Peer profile Endpoint must contain a host:port"},
        {"[Interface]\n[Peer]\nEndpoint = a b:1\n",
         "Peer profile Endpoint must contain a host:port"},
        {"[Interface]\n[Peer]\nEndpoint = a:1x\n",
         "Peer profile Endpoint must contain a host:port"},
        {"[Interface]\n[Peer]\n", "Peer profile Endpoint must contain a host:port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        try {
            make_link_config(c.raw, "192.0.0.10");
            ADD_FAILURE() << "accepted";
        } catch (const Refusal& failure) {
            EXPECT_EQ(failure.what(), c.message);
        }
    }
    // The byte 0xFF can't occur in UTF-8, and it gives a ValidationError instead of a Refusal. The
    // rest of the profile has both sections and a usable endpoint, so only that byte can be the
    // cause.
    EXPECT_THROW(make_link_config("[Interface]\n[Peer]\nEndpoint = a:1\n\xFF", "1.2.3.4"),
                 ValidationError);
}

}  // namespace
}  // namespace quolt::setup::testing
