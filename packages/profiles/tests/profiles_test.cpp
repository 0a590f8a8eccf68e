/*
 * Exercises validate through its results alone: the canonical text, the protocol, the id, or the
 * message of the error it throws. Nearly all inputs are copies of one accepted text, `canonical`,
 * with a single passage replaced, so a changed result points at the rule that passage touches. The
 * first tests fix what the canonical form ignores, keeps and rewrites. A table of named cases then
 * goes through message_of, which turns a refusal into its message and an acceptance into "", so
 * both kinds fit in one row format. The last two tests probe the size limit at its exact edge,
 * once for the input and once for the canonical text.
 */
#include <gtest/gtest.h>

#include <string>

#include "quolt/errors.hpp"
#include "quolt/profiles.hpp"

namespace {

using quolt::ValidationError;
using quolt::profiles::validate;

// Both keys are already canonical, so validate leaves them alone: the character before "=" is E,
// index 4, here and 8, index 60, in key_b, and both indexes have their two low bits clear.
const std::string key_a = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
// Differs from key_a so that a replacement by key text hits just the PublicKey line.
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

// `messy` needs each step of the line reader: both byte-order marks are removed in a loop, every
// separator ends a line, comments are cut before trimming, and the last line ends with the text
// itself.
TEST(Validate, CanonicalTextProtocolAndIdDoNotDependOnLayout) {
    for (const std::string& text : {canonical, messy}) {
        const auto profile = validate(text);
        EXPECT_EQ(profile.canonical_text, canonical);
        EXPECT_EQ(profile.protocol, "wg");
        // Written out as a literal on purpose: the id is a hash of the canonical bytes, so any
        // change to the canonical form, even one blank, shows up here as new ids for existing
        // profiles.
        EXPECT_EQ(profile.profile_id, "quolt545da6d4");
    }
}

// Starts from `messy`, so the second call gets text that the first one really rearranged. Without
// this property, saving a stored profile again could change its id.
TEST(Validate, CanonicalTextValidatesToItself) {
    const auto once = validate(messy);
    const auto twice = validate(once.canonical_text);
    EXPECT_EQ(twice.canonical_text, once.canonical_text);
    EXPECT_EQ(twice.profile_id, once.profile_id);
}

// Changes the first occurrence only, in its own copy of the text. `from` must occur: EXPECT_NE
// merely records the failure, and std::string::replace then throws std::out_of_range for npos. A
// line is inserted by replacing the start of an existing one, as in "DNS =" by "MTU = 0\nDNS =".
std::string replace(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// Both edits leave the meaning of the profile alone and still give a new id: validate keeps the
// letter case of an ASCII key and the blanks inside a value, and the id is taken from those bytes.
TEST(Validate, IdDependsOnKeySpellingAndBlanksInsideValues) {
    const auto base = validate(canonical);
    const auto lower = validate(replace(canonical, "PrivateKey", "privatekey"));
    EXPECT_NE(lower.profile_id, base.profile_id);
    EXPECT_NE(lower.canonical_text.find("privatekey = "), std::string::npos);
    EXPECT_NE(validate(replace(canonical, "10.8.1.2/32, fd00", "10.8.1.2/32,fd00")).profile_id,
              base.profile_id);
}

// One AmneziaWG key is enough for "awg". "H1 = x" passes because the values of these keys are
// tested only for being present, unrepeated and free of control characters.
TEST(Validate, AmneziaKeysMakeTheProtocolAwgWithoutFurtherChecks) {
    const auto awg = validate(replace(canonical, "DNS =", "Jc = 4\nH1 = x\nI1 = <b 0xf6ab>\nDNS ="));
    EXPECT_EQ(awg.protocol, "awg");
    // KELVIN SIGN lower-cases to k: "\u212Aeepalivetimeout" is keepalivetimeout.
    const auto kelvin = validate(replace(canonical, "DNS =", "\xE2\x84\xAA" "eepaliveTimeout = 3\nDNS ="));
    // The protocol follows from the key's entry in the table, not from its spelling, so a key that
    // matches only after Unicode lowering counts as well.
    EXPECT_EQ(kelvin.protocol, "awg");
}

TEST(Validate, CanonicalTextIsWhatTheEnginesLoad) {
    // What the engines' parsers refuse is written in the one form they take; what they take is
    // kept byte for byte, so that no stored profile changes its id.
    struct Rewrite {
        const char* what;
        std::string line;  // of `canonical`, replaced by...
        std::string written;
        std::string rewritten;
    };
    const std::string address = "Address = 10.8.1.2/32, fd00::2/128";
    const std::string allowed = "AllowedIPs = 0.0.0.0/0, ::/0";
    const Rewrite rewrites[] = {
        {"key spelled with a KELVIN SIGN", "PublicKey", "Public\u212Aey", "PublicKey"},
        {"AmneziaWG key with a KELVIN SIGN",
         "DNS =", "\u212Aeepalivetimeout = 3\nDNS =", "KeepaliveTimeout = 3\nDNS ="},
        {"ASCII spelling kept", "PublicKey", "pUBLICkEY", "pUBLICkEY"},
        {"key with low bits set", key_b, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", key_b},
        {"private key with low bits set", key_a,
         "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUH=", key_a},
        {"netmask on Address", address, "Address = 10.8.1.2/255.255.0.0,  fd00::2/128",
         "Address = 10.8.1.2/16,  fd00::2/128"},
        {"host mask on Address", address, "Address = fd00::2/128 , 10.9.0.1/0.0.0.255",
         "Address = fd00::2/128 , 10.9.0.1/24"},
        {"masks on AllowedIPs", allowed, "AllowedIPs = 10.8.0.0/0.0.0.255, ::/0,10.0.0.0/255.0.0.0",
         "AllowedIPs = 10.8.0.0/24, ::/0,10.0.0.0/8"},
        {"prefix lengths kept", allowed, "AllowedIPs = 10.8.0.0/024,::/0",
         "AllowedIPs = 10.8.0.0/024,::/0"},
    };
    for (const auto& r : rewrites) {
        SCOPED_TRACE(r.what);
        const auto profile = validate(replace(canonical, r.line, r.written));
        const std::string expected = replace(canonical, r.line, r.rewritten);
        EXPECT_EQ(profile.canonical_text, expected);
        // The rewritten text has to be a fixed point too, or a second save would change it again.
        EXPECT_EQ(validate(expected).canonical_text, expected);
    }
}

// One row of the table. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores.
struct Case {
    const char* name;
    std::string text;
    std::string message;  // empty: accepted
};

std::string with(const std::string& from, const std::string& to) { return replace(canonical, from, to); }

class Cases : public testing::TestWithParam<Case> {};

// The validator's message, or "" when the text is accepted.
std::string message_of(const std::string& text) {
    // Only ValidationError is caught. Any other exception escapes and fails the test, so the rows
    // that accept any message still require this type, also from the Base64, IP and UTF-8 parsers.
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
    // "*" asks for some refusal; every other value, "" included, must match exactly.
    if (c.message == "*")
        EXPECT_FALSE(message.empty()) << "accepted";
    else
        EXPECT_EQ(message, c.message);
}

// These constants repeat the validator's messages word for word and are compared for equality, so
// a reworded message has to be changed in both places.
const std::string control_char = "Управляющий символ в профиле";
const std::string bad_format = "Неверный формат профиля";
// Reported only after all lines are read, so an error inside a line wins: a second [Peer] with
// nothing in it gives this message, but one that repeats PublicKey gives `repeated`, because the
// values seen so far are not cleared at a header.
const std::string sections = "Нужен один Interface и один Peer";
const std::string repeated = "Пустое или повторное поле";
// Covers the shape of the endpoint; a port out of range has its own message. ":518200" fails here
// for having six digits, while ":65536" has five and gets as far as the range check.
const std::string bad_endpoint = "Неверный Endpoint";
// Numeric fields are checked digit by digit and not for range, which is why an MTU of 0 is
// accepted and "-1" and "2.5" are not.
const std::string bad_number = "Неверное числовое поле";
// "*": the message belongs to a lower parser (Base64, IP, UTF-8); only the kind is fixed.
const std::string parser = "*";

// Neighbouring rows often mark the two sides of a rule. Host bits are accepted in Address, which
// is parsed as an interface, but refused in AllowedIPs, which is parsed as a network. A trailing
// comma fails because the empty item after it is parsed like any other. In the bare IPv6 endpoint
// the last colon splits off the port, and the host left over, "2001:db8::1", holds colons without
// brackets. The key of 33 bytes has 44 characters like a good one but no "=", so it decodes to one
// byte too many.
INSTANTIATE_TEST_SUITE_P(
    Rules, Cases,
    testing::Values(
        Case{"comment_after_value", with("= 25", "= 25 # every 25 s"), ""},
        Case{"post_up", with("DNS =", "PostUp = rm -rf /\nDNS ="),
             "Недопустимая директива: PostUp"},
        Case{"amnezia_key_in_peer", with("Endpoint", "Jc = 3\nEndpoint"),
             "Недопустимая директива: Jc"},
        Case{"empty_key", with("DNS =", "= 5\nDNS ="), "Недопустимая директива: "},
        Case{"dotted_capital_i_is_not_i", with("PrivateKey", "Pr\xC4\xB0vateKey"),
             "Недопустимая директива: Pr\xC4\xB0vateKey"},
        // The refused key is shown short and printable: no bidi or C1 controls, at most 64
        // characters.
        Case{"unknown_key_shown_printable", with("DNS =", "Post\xE2\x80\xAEUp\xC2\x9B = x\nDNS ="),
             "Недопустимая директива: Post?Up?"},
        Case{"unknown_key_shown_short", with("DNS =", std::string(20000, 'K') + " = x\nDNS ="),
             "Недопустимая директива: " + std::string(64, 'K') + "..."},
        Case{"lower_case_header", with("[Interface]", "[interface]"), "Неизвестная секция"},
        Case{"blanks_in_header", with("[Peer]", "[ Peer ]"), "Неизвестная секция"},
        Case{"text_after_header", with("[Peer]", "[Peer] x"), "Неизвестная секция"},
        Case{"directive_before_header", "DNS = 1.1.1.1\n" + canonical, bad_format},
        Case{"line_without_equals", with("DNS =", "DNS\nDNS ="), bad_format},
        Case{"peer_first", "[Peer]\n[Interface]\n", sections},
        Case{"two_peers", canonical + "[Peer]\n", sections}, Case{"empty_text", "", sections},
        Case{"repeated_key", with("Endpoint", "publickey = " + key_a + "\nEndpoint"), repeated},
        Case{"repeated_key_in_second_peer", canonical + "[Peer]\nPublicKey = " + key_a + "\n",
             repeated},
        Case{"empty_value", with("DNS = 1.1.1.1, 8.8.8.8", "DNS ="), repeated},
        Case{"tab_inside_value", with("1.1.1.1, 8.8.8.8", "1.1.1.1,\t8.8.8.8"), control_char},
        Case{"no_endpoint", with("Endpoint = vpn.example.com:51820\n", ""),
             "В профиле отсутствуют обязательные поля"},
        Case{"key_of_33_bytes", with(key_a, "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB"),
             "Неверный ключ"},
        Case{"key_with_blank", with(key_a, "QUFBQUFBQUFBQUFBQUFBQUFBQUF BQUFBQUFBQUFBQUE="),
             parser},
        Case{"key_non_ascii", with(key_a, "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU\xC3\xA9"),
             parser},
        Case{"preshared_key_checked", with("Endpoint", "PresharedKey = abc=\nEndpoint"), parser},
        Case{"key_low_bits_free", with(key_b, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9="), ""},
        Case{"address_host_bits", with("10.8.1.2/32", "10.8.1.2/24"), ""},
        Case{"address_netmask", with("10.8.1.2/32", "10.8.1.2/255.255.255.0"), ""},
        Case{"address_zone", with("fd00::2/128", "fe80::1%eth0/64"), ""},
        Case{"dns_zone_with_blank", with("8.8.8.8", "fe80::1%a b"), parser},
        Case{"dns_zone_too_long", with("8.8.8.8", "fe80::1%abcdefghijklmnop"), parser},
        Case{"dns_zone", with("8.8.8.8", "fe80::1%wg-0.home_1"), ""},
        Case{"address_leading_zero", with("10.8.1.2/32", "10.08.1.2/32"), parser},
        Case{"allowed_host_bits", with("0.0.0.0/0, ::/0", "10.8.1.2/24"), parser},
        Case{"allowed_trailing_comma", with("0.0.0.0/0, ::/0", "10.8.0.0/24,"), parser},
        Case{"allowed_network", with("0.0.0.0/0, ::/0", "10.8.0.0/24, 192.168.1.7"), ""},
        Case{"dns_host_name", with("8.8.8.8", "dns.google"), parser},
        Case{"dns_with_prefix", with("8.8.8.8", "8.8.8.8/32"), parser},
        Case{"endpoint_ipv6", with("vpn.example.com:51820", "[2001:db8::1]:51820"), ""},
        Case{"endpoint_ipv6_bare", with("vpn.example.com:51820", "2001:db8::1:51820"),
             bad_endpoint},
        Case{"endpoint_underscore", with("vpn.example.com", "vpn_1.example.com"), bad_endpoint},
        Case{"endpoint_six_digits", with(":51820", ":518200"), bad_endpoint},
        Case{"endpoint_no_port", with(":51820", ""), bad_endpoint},
        Case{"endpoint_port_zero", with(":51820", ":0"), "Неверный порт"},
        Case{"endpoint_port_too_big", with(":51820", ":65536"), "Неверный порт"},
        Case{"mtu_zero", with("DNS =", "MTU = 0\nDNS ="), ""},
        Case{"mtu_other_scripts", with("DNS =", "MTU = \xD9\xA1\xD9\xA4\xC2\xB2\xC2\xB3\nDNS ="),
             ""},
        Case{"mtu_negative", with("DNS =", "MTU = -1\nDNS ="), bad_number},
        Case{"mtu_with_blank", with("DNS =", "MTU = 14 20\nDNS ="), bad_number},
        Case{"keepalive_fraction", with("= 25", "= 2.5"), bad_number},
        Case{"invalid_utf8", with("vpn.example.com", "vpn.\xFF.com"), parser},
        Case{"invalid_utf8_in_comment", "# \xC3\x28\n" + canonical, parser}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Validate, SizeLimitIsOnTheUtf8BytesBeforeTheByteOrderMarkGoes) {
    const std::string filler = "# ";
    std::string text = "\xEF\xBB\xBF" + canonical;
    // The filler is a comment on a line of its own, since `canonical` ends in a newline. It is
    // dropped from the canonical text, so only the check on the input size can refuse here.
    text += filler + std::string(32768 - text.size() - filler.size(), 'x');
    ASSERT_EQ(text.size(), 32768u);
    EXPECT_EQ(message_of(text), "");
    // 32769 bytes with the mark would be 32766 without it, so this refusal shows that the mark is
    // counted.
    EXPECT_EQ(message_of(text + "x"), "Слишком большой профиль");
}

TEST(Validate, CanonicalTextStaysWithinTheLimit) {
    // Directives without blanks around "=" grow by two bytes each in the canonical text: a text
    // within the limit whose canonical text is not is refused, so every canonical text validates
    // again.
    const std::string compact = "[Interface]\nPrivateKey=" + key_a + "\nAddress=10.8.1.2/32\n[Peer]\nPublicKey=" +
                                key_b + "\nEndpoint=h:1\nAllowedIPs=0.0.0.0/0\n";
    // "I1=" and the newline are the 4 bytes taken off, so the result has exactly `size` bytes.
    // `size` must exceed compact.size() + 4: less would wrap the unsigned subtraction, and an
    // equal size would leave I1 empty. The line goes before [Peer] because I1 belongs to the
    // Interface section.
    auto padded = [&](std::size_t size) {
        std::string text = compact;
        text.insert(text.find("[Peer]"),
                    "I1=" + std::string(size - compact.size() - 4, 'a') + "\n");
        return text;
    };
    const std::string big = padded(32768);
    // Both size checks give the same message, so this makes sure that the input itself is within
    // the limit and the refusal comes from the canonical text, which would be 32780 bytes.
    ASSERT_EQ(big.size(), 32768u);
    EXPECT_EQ(message_of(big), "Слишком большой профиль");
    // Six directives, I1 included, gain two bytes each: 32756 bytes of input become exactly 32768.
    const std::string largest = padded(32768 - 2 * 6);
    const auto profile = validate(largest);
    EXPECT_EQ(profile.canonical_text.size(), 32768u);
    // The blanks are in place now, so a second pass adds nothing and the text stays at the limit.
    EXPECT_EQ(validate(profile.canonical_text).profile_id, profile.profile_id);
}

}  // namespace
