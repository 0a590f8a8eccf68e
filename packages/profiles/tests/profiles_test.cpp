#include <gtest/gtest.h>

#include <string>

#include "quolt/errors.hpp"
#include "quolt/profiles.hpp"

namespace {

using quolt::ValidationError;
using quolt::profiles::validate;

const std::string key_a = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
const std::string key_b = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The canonical form of `messy` below.
const std::string canonical =
    "[Interface]\n"
    "PrivateKey = " + key_a + "\n"
    "Address = 10.8.1.2/32, fd00::2/128\n"
    "DNS = 1.1.1.1, 8.8.8.8\n"
    "[Peer]\n"
    "PublicKey = " + key_b + "\n"
    "Endpoint = vpn.example.com:51820\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\n"
    "PersistentKeepalive = 25\n";

// The same profile with a byte-order mark, CRLF and other separators, comments, blank lines and
// white space (ASCII and Unicode) around lines, keys and values.
const std::string messy =
    "\xEF\xBB\xBF\xEF\xBB\xBF# exported profile\r\n"
    "\r\n"
    "  [Interface]   # the client\r\n"
    "PrivateKey=" + key_a + "\r\n"
    "\tAddress =  10.8.1.2/32, fd00::2/128\xC2\xA0\x0B"
    "DNS= 1.1.1.1, 8.8.8.8\xE3\x80\x80\xE2\x80\xA8"
    "[Peer]\r"
    "PublicKey\xE2\x80\x83=\xE2\x80\x83" + key_b + "\x0C"
    "Endpoint = vpn.example.com:51820\xC2\x85"
    "AllowedIPs = 0.0.0.0/0, ::/0\x1E"
    "PersistentKeepalive = 25 # keep NAT open";

TEST(Validate, CanonicalTextProtocolAndIdDoNotDependOnLayout) {
    for (const std::string& text : {canonical, messy}) {
        const auto profile = validate(text);
        EXPECT_EQ(profile.canonical_text, canonical);
        EXPECT_EQ(profile.protocol, "wg");
        EXPECT_EQ(profile.profile_id, "quolt545da6d4");
    }
}

TEST(Validate, CanonicalTextValidatesToItself) {
    const auto once = validate(messy);
    const auto twice = validate(once.canonical_text);
    EXPECT_EQ(twice.canonical_text, once.canonical_text);
    EXPECT_EQ(twice.profile_id, once.profile_id);
}

std::string replace(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(Validate, IdDependsOnKeySpellingAndBlanksInsideValues) {
    const auto base = validate(canonical);
    const auto lower = validate(replace(canonical, "PrivateKey", "privatekey"));
    EXPECT_NE(lower.profile_id, base.profile_id);
    EXPECT_NE(lower.canonical_text.find("privatekey = "), std::string::npos);
    EXPECT_NE(validate(replace(canonical, "10.8.1.2/32, fd00", "10.8.1.2/32,fd00")).profile_id,
              base.profile_id);
}

TEST(Validate, AmneziaKeysMakeTheProtocolAwgWithoutFurtherChecks) {
    const auto awg = validate(replace(canonical, "DNS =", "Jc = 4\nH1 = x\nI1 = <b 0xf6ab>\nDNS ="));
    EXPECT_EQ(awg.protocol, "awg");
    // KELVIN SIGN lower-cases to k: "\u212Aeepalivetimeout" is keepalivetimeout, kept as written.
    const auto kelvin = validate(replace(canonical, "DNS =", "\xE2\x84\xAA" "eepaliveTimeout = 3\nDNS ="));
    EXPECT_EQ(kelvin.protocol, "awg");
    EXPECT_NE(kelvin.canonical_text.find("\xE2\x84\xAA" "eepaliveTimeout = 3\n"), std::string::npos);
}

struct Case {
    const char* name;
    std::string text;
    std::string message;  // empty: accepted
};

std::string with(const std::string& from, const std::string& to) { return replace(canonical, from, to); }

class Cases : public testing::TestWithParam<Case> {};

// The validator's message, or "" when the text is accepted.
std::string message_of(const std::string& text) {
    try {
        validate(text);
        return "";
    } catch (const ValidationError& e) {
        return e.what();
    }
}

TEST_P(Cases, Validate) {
    const Case& c = GetParam();
    const std::string message = message_of(c.text);
    if (c.message == "*")
        EXPECT_FALSE(message.empty()) << "accepted";
    else
        EXPECT_EQ(message, c.message);
}

const std::string control_char = "Управляющий символ в профиле";
const std::string bad_format = "Неверный формат профиля";
const std::string sections = "Нужен один Interface и один Peer";
const std::string repeated = "Пустое или повторное поле";
const std::string bad_endpoint = "Неверный Endpoint";
const std::string bad_number = "Неверное числовое поле";
// "*": the message belongs to a lower parser (Base64, IP, UTF-8); only the kind is fixed.
const std::string parser = "*";

INSTANTIATE_TEST_SUITE_P(
    Rules, Cases,
    testing::Values(
        Case{"comment_after_value", with("= 25", "= 25 # every 25 s"), ""},
        Case{"post_up", with("DNS =", "PostUp = rm -rf /\nDNS ="), "Недопустимая директива: PostUp"},
        Case{"amnezia_key_in_peer", with("Endpoint", "Jc = 3\nEndpoint"), "Недопустимая директива: Jc"},
        Case{"empty_key", with("DNS =", "= 5\nDNS ="), "Недопустимая директива: "},
        Case{"dotted_capital_i_is_not_i", with("PrivateKey", "Pr\xC4\xB0vateKey"),
             "Недопустимая директива: Pr\xC4\xB0vateKey"},
        Case{"lower_case_header", with("[Interface]", "[interface]"), "Неизвестная секция"},
        Case{"blanks_in_header", with("[Peer]", "[ Peer ]"), "Неизвестная секция"},
        Case{"text_after_header", with("[Peer]", "[Peer] x"), "Неизвестная секция"},
        Case{"directive_before_header", "DNS = 1.1.1.1\n" + canonical, bad_format},
        Case{"line_without_equals", with("DNS =", "DNS\nDNS ="), bad_format},
        Case{"peer_first", "[Peer]\n[Interface]\n", sections},
        Case{"two_peers", canonical + "[Peer]\n", sections},
        Case{"empty_text", "", sections},
        Case{"repeated_key", with("Endpoint", "publickey = " + key_a + "\nEndpoint"), repeated},
        Case{"repeated_key_in_second_peer", canonical + "[Peer]\nPublicKey = " + key_a + "\n", repeated},
        Case{"empty_value", with("DNS = 1.1.1.1, 8.8.8.8", "DNS ="), repeated},
        Case{"tab_inside_value", with("1.1.1.1, 8.8.8.8", "1.1.1.1,\t8.8.8.8"), control_char},
        Case{"no_endpoint", with("Endpoint = vpn.example.com:51820\n", ""),
             "В профиле отсутствуют обязательные поля"},
        Case{"key_of_33_bytes", with(key_a, "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB"), "Неверный ключ"},
        Case{"key_with_blank", with(key_a, "QUFBQUFBQUFBQUFBQUFBQUFBQUF BQUFBQUFBQUFBQUE="), parser},
        Case{"key_non_ascii", with(key_a, "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU\xC3\xA9"), parser},
        Case{"preshared_key_checked", with("Endpoint", "PresharedKey = abc=\nEndpoint"), parser},
        Case{"key_low_bits_free", with(key_b, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9="), ""},
        Case{"address_host_bits", with("10.8.1.2/32", "10.8.1.2/24"), ""},
        Case{"address_netmask", with("10.8.1.2/32", "10.8.1.2/255.255.255.0"), ""},
        Case{"address_zone", with("fd00::2/128", "fe80::1%eth0/64"), ""},
        Case{"address_leading_zero", with("10.8.1.2/32", "10.08.1.2/32"), parser},
        Case{"allowed_host_bits", with("0.0.0.0/0, ::/0", "10.8.1.2/24"), parser},
        Case{"allowed_trailing_comma", with("0.0.0.0/0, ::/0", "10.8.0.0/24,"), parser},
        Case{"allowed_network", with("0.0.0.0/0, ::/0", "10.8.0.0/24, 192.168.1.7"), ""},
        Case{"dns_host_name", with("8.8.8.8", "dns.google"), parser},
        Case{"dns_with_prefix", with("8.8.8.8", "8.8.8.8/32"), parser},
        Case{"endpoint_ipv6", with("vpn.example.com:51820", "[2001:db8::1]:51820"), ""},
        Case{"endpoint_ipv6_bare", with("vpn.example.com:51820", "2001:db8::1:51820"), bad_endpoint},
        Case{"endpoint_underscore", with("vpn.example.com", "vpn_1.example.com"), bad_endpoint},
        Case{"endpoint_six_digits", with(":51820", ":518200"), bad_endpoint},
        Case{"endpoint_no_port", with(":51820", ""), bad_endpoint},
        Case{"endpoint_port_zero", with(":51820", ":0"), "Неверный порт"},
        Case{"endpoint_port_too_big", with(":51820", ":65536"), "Неверный порт"},
        Case{"mtu_zero", with("DNS =", "MTU = 0\nDNS ="), ""},
        Case{"mtu_other_scripts", with("DNS =", "MTU = \xD9\xA1\xD9\xA4\xC2\xB2\xC2\xB3\nDNS ="), ""},
        Case{"mtu_negative", with("DNS =", "MTU = -1\nDNS ="), bad_number},
        Case{"mtu_with_blank", with("DNS =", "MTU = 14 20\nDNS ="), bad_number},
        Case{"keepalive_fraction", with("= 25", "= 2.5"), bad_number},
        Case{"invalid_utf8", with("vpn.example.com", "vpn.\xFF.com"), parser},
        Case{"invalid_utf8_in_comment", "# \xC3\x28\n" + canonical, parser}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Validate, SizeLimitIsOnTheUtf8BytesBeforeTheByteOrderMarkGoes) {
    const std::string filler = "# ";
    std::string text = "\xEF\xBB\xBF" + canonical;
    text += filler + std::string(32768 - text.size() - filler.size(), 'x');
    ASSERT_EQ(text.size(), 32768u);
    EXPECT_EQ(message_of(text), "");
    EXPECT_EQ(message_of(text + "x"), "Слишком большой профиль");
}

TEST(Validate, CanonicalTextCanOutgrowTheLimit) {
    // Directives without blanks around "=" grow by two bytes each in the canonical text.
    const std::string compact = "[Interface]\nPrivateKey=" + key_a + "\nAddress=10.8.1.2/32\n[Peer]\nPublicKey=" +
                                key_b + "\nEndpoint=h:1\nAllowedIPs=0.0.0.0/0\n";
    std::string big = compact;
    big.insert(big.find("[Peer]"), "I1=" + std::string(32768 - compact.size() - 4, 'a') + "\n");
    ASSERT_EQ(big.size(), 32768u);
    const auto profile = validate(big);
    EXPECT_EQ(profile.canonical_text.size(), 32768u + 2 * 6);
    EXPECT_EQ(message_of(profile.canonical_text), "Слишком большой профиль");
}

}  // namespace
