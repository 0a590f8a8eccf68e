/*
 * Exercises how configuration input is read, checked and rewritten: raw text goes to loads, values
 * already in memory go to bundle, deployment or identifier. Small builders (tunnel, happ, pair,
 * with_version) give input with no fault of its own, and a test then changes one key or adds one
 * entry, so the reported message belongs to that change. Refusals pass through failure_of and are
 * compared as exact text, which makes both the wording and the order of the checks part of what is
 * tested. Accepted input is compared with its rewritten form.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include <quolt/configuration.hpp>
#include <quolt/errors.hpp>
#include <quolt/ip.hpp>
#include <quolt/json.hpp>
#include <quolt/profiles.hpp>

#include "failure.hpp"

namespace quolt::configuration {
namespace {

using testing::failure_of;

// Adapts profiles::validate to the callback that loads and bundle take. The tuple is positional:
// canonical text first, then protocol, then id. Whatever validate throws passes through unchanged,
// which is how its own message can appear as the outcome of a bundle.
const ProfileValidator validator = [](std::string_view text) {
    auto profile = profiles::validate(text);
    return std::make_tuple(profile.canonical_text, profile.protocol, profile.profile_id);
};

// A WireGuard profile as people write it (byte-order mark, CRLF, a comment, no blanks around "="),
// and its canonical text, whose SHA-256 starts with fece785b.
const std::string wg_text =
    "\xEF\xBB\xBF[Interface]\r\n"
    "PrivateKey=dg3EpKmFiNdrQJjwxs1KwQBLGJIidRN7xAx2qbIX5ne= # mine\r\n"
    "Address = 10.8.0.2/32\r\n"
    "\r\n"
    "[Peer]\r\n"
    "PublicKey = JwBB7tKwWOFY5OdEr2TjluvDDS0jliKeAQLOY6N0hwE=\r\n"
    "Endpoint = 198.51.100.7:51820\r\n"
    "AllowedIPs = 0.0.0.0/0\r\n";
// Compared with wg_text, the byte-order mark, the comment and the blank line are gone, CRLF has
// become LF, and the first key has gained blanks around its equals sign. Keys and sections keep
// their order.
const std::string wg_canonical =
    "[Interface]\n"
    "PrivateKey = dg3EpKmFiNdrQJjwxs1KwQBLGJIidRN7xAx2qbIX5ne=\n"
    "Address = 10.8.0.2/32\n"
    "[Peer]\n"
    "PublicKey = JwBB7tKwWOFY5OdEr2TjluvDDS0jliKeAQLOY6N0hwE=\n"
    "Endpoint = 198.51.100.7:51820\n"
    "AllowedIPs = 0.0.0.0/0\n";
// The id is the prefix "quolt" followed by the first eight hex digits of the canonical text's
// digest, so an edit to wg_canonical needs a new value here too.
const std::string wg_id = "quoltfece785b";

// An AmneziaWG profile already in canonical form; its id is quolt27533403.
const std::string awg_text =
    "[Interface]\n"
    "PrivateKey = aBB+QmLmvsfQU+PWo7uacSxd/9BeuNragYogqXNPkud=\n"
    "Address = 10.9.0.2/32\n"
    "Jc = 4\n"
    "H1 = 1\n"
    "[Peer]\n"
    "PublicKey = +Mg9n7ae6omQY6BFQCENpf/hKYelr+IYKdyXM6sKNPs=\n"
    "Endpoint = vpn.example.net:51820\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\n";

// The upper-case scheme and the non-ASCII fragment are there to show that a link is stored as
// given: the canonical form must return this exact text.
const std::string happ_link =
    "VLESS://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@198.51.100.9:443?security=reality#Мой";

// Leaves out id and protocol because a tunnel entry gets both from its text.
Json tunnel(const std::string& text) {
    return Json{{"config", text}};
}
// The id is a Json and not a string so that tests can pass null, numbers or containers. The ss
// link carries no user id that would need to be well formed.
Json happ(const Json& id) {
    return Json{{"id", id}, {"protocol", "happ"}, {"uri", "ss://YWVzOnBhc3M@198.51.100.3:8388"}};
}
// The two addresses must stay public and distinct, otherwise the cases built on this would fail on
// them before reaching their own fault. Keys left out here take their defaults.
Json pair(const std::string& id) {
    return Json{{"id", id}, {"entry", "8.8.8.8"}, {"exit", "1.1.1.1"}};
}

// Takes the bundle by value and sets the version on that copy, so the caller's sections reach the
// checks behind the version test.
Json with_version(Json bundle) {
    bundle["version"] = 1;
    return bundle;
}

// A drawn identifier is 12 lower-case hex digits, which is 48 bits. The type is tested first
// because get<std::string>() throws on a value that is not text.
bool is_fresh_identifier(const Json& id) {
    if (!id.is_string() || id.get<std::string>().size() != 12) return false;
    for (char c : id.get<std::string>()) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Puts the three profile shapes and two deployments through loads in one go. The first deployment
// sets most of its fields, the second almost none, so given values and defaults both show up in
// the result.
TEST(Bundle, CanonicalFormIsExact) {
    // Unknown keys go, defaults come in, a repeated key keeps its first place but its last value,
    // and tunnel entries take id and protocol from their text, not from the input.
    const std::string input = R"({
      "active": "nothing",
      "extra": {"dropped": true},
      "version": 1.0,
      "profiles": [
        {"id": "mine", "protocol": "wg", "name": "Домашний", "config": )" +
                              json::compact(Json(awg_text)) + R"(, "junk": 1},
        {"name": 42, "config": )" +
                              json::compact(Json(wg_text)) + R"(},
        {"id": "phone-1", "protocol": "happ", "uri": )" +
                              json::compact(Json(happ_link)) + R"(, "extra": true}
      ],
      "deployments": [
        {"id": "pair_1", "name": ["a", 1], "entry": 134744072, "exit": "1.1.1.1",
         "entry_ssh_port": "2222", "exit_ssh_port": 2200, "wg_port": "٥١٨٢٣", "link": "awg",
         "protocol": "3.1", "wireguard": false, "happ": true, "key": "/root/.ssh/id_ed25519",
         "happ_sni": "www.example.com", "unknown": 1, "link": "ssh"},
        {"id": "pair2", "entry": "9.9.9.9", "exit": "149.112.112.112", "key": null}
      ],
      "active": "quolt27533403"
    })";
    const std::string expected =
        R"({"version": 1, "active": "quolt27533403", "profiles": [)"
        R"({"id": "quolt27533403", "name": "Домашний", "protocol": "awg", "config": )" +
        json::compact(Json(awg_text)) + R"(}, )" +
        R"({"id": "quoltfece785b", "name": "42", "protocol": "wg", "config": )" +
        json::compact(Json(wg_canonical)) + R"(}, )" +
        R"({"id": "phone-1", "name": "Profile", "protocol": "happ", "uri": )" +
        json::compact(Json(happ_link)) + R"(}], )" +
        R"("deployments": [)"
        R"({"id": "pair_1", "name": "[\"a\", 1]", "entry": "8.8.8.8", "exit": "1.1.1.1", )"
        R"("entry_ssh_port": 2222, "exit_ssh_port": 2200, "entry_udp_port": 51820, )"
        R"("exit_udp_port": 51821, "wg_port": 51823, "happ_port": 2443, "link": "ssh", )"
        R"("protocol": "3.1", "wireguard": false, "happ": true, "key": "/root/.ssh/id_ed25519", )"
        R"("happ_sni": "www.example.com"}, )"
        R"({"id": "pair2", "name": "pair2", "entry": "9.9.9.9", "exit": "149.112.112.112", )"
        R"("entry_ssh_port": 22, "exit_ssh_port": 22, "entry_udp_port": 51820, )"
        R"("exit_udp_port": 51821, "wg_port": 51822, "happ_port": 2443, "link": "awg", )"
        R"("protocol": "2.0", "wireguard": true, "happ": false, "key": "null", )"
        R"("happ_sni": "www.microsoft.com"}]})";
    EXPECT_EQ(json::compact(loads(input, validator)), expected);
}

// The version is compared by value, so 1.0 passes and is written back as 1. A null active equals
// an absent one, and of two version keys the last counts, which is why 2 followed by 1 is
// accepted.
TEST(Bundle, OnlyVersionGivesEmptyBundle) {
    for (const char* input : {R"({"version": 1})", R"({"version": 1.0, "active": null})",
                              R"({"version": 2, "version": 1})"}) {
        SCOPED_TRACE(input);
        EXPECT_EQ(json::compact(loads(input, validator)),
                  R"({"version": 1, "active": null, "profiles": [], "deployments": []})");
    }
}

// Calls bundle directly, so values that JSON text could also carry are judged without the parser's
// own checks in between.
TEST(Bundle, RefusalsNameTheirFault) {
    Json many_profiles = Json::array();
    // A null id makes each entry draw its own random one, so the entries do not clash and their
    // number is the fault that gets reported.
    for (int i = 0; i < 513; ++i) many_profiles.push_back(happ(nullptr));
    Json many_pairs = Json::array();
    // The ids p0 to p64 are distinct, so this list is refused for its length and not for a
    // repeated id.
    for (int i = 0; i < 65; ++i) many_pairs.push_back(pair("p" + std::to_string(i)));
    // Differs from wg_text and wg_canonical as input but has the same canonical text, because the
    // added comment line is dropped. Both therefore get the same id, and the pair counts as a
    // duplicate.
    std::string commented_wg = wg_canonical;
    commented_wg.insert(0, "# exported\n");

    struct Case {
        std::string what;
        Json input;
        std::string message;
    };
    // A section that is not an array gets the same message as one that is too long, and null is no
    // substitute for leaving it out. Tunnel and Happ entries share one set of ids, so a Happ entry
    // may not reuse wg_id. The id "home" given with a tunnel is replaced by the derived one, so an
    // active entry that names "home" finds nothing.
    const Case cases[] = {
        {"array", Json::array(), "Expected QuoltVPN configuration version 1"},
        {"no version", Json::object(), "Expected QuoltVPN configuration version 1"},
        {"version 2", Json{{"version", 2}}, "Expected QuoltVPN configuration version 1"},
        {"version text", Json{{"version", "1"}}, "Expected QuoltVPN configuration version 1"},
        {"version true", Json{{"version", true}}, "Expected QuoltVPN configuration version 1"},
        {"version 1.5", Json{{"version", 1.5}}, "Expected QuoltVPN configuration version 1"},
        {"513 profiles", with_version({{"profiles", many_profiles}}), "Too many configurations"},
        {"profiles object", with_version({{"profiles", Json::object()}}),
         "Too many configurations"},
        {"profiles null", with_version({{"profiles", nullptr}}), "Too many configurations"},
        {"65 deployments", with_version({{"deployments", many_pairs}}), "Too many configurations"},
        {"deployments text", with_version({{"deployments", "x"}}), "Too many configurations"},
        {"entry not object", with_version({{"profiles", {wg_text}}}), "Invalid profile"},
        {"no config", with_version({{"profiles", {Json{{"name", "x"}}}}}), "missing config"},
        {"config number", with_version({{"profiles", {Json{{"config", 5}}}}}),
         "Profile config must be text"},
        {"profile validator", with_version({{"profiles", {tunnel("[Peer]\n")}}}),
         "Нужен один Interface и один Peer"},
        {"same canonical text",
         with_version({{"profiles", {tunnel(wg_text), tunnel(commented_wg)}}}),
         "Duplicate profile"},
        {"happ id equals profile id", with_version({{"profiles", {tunnel(wg_text), happ(wg_id)}}}),
         "Duplicate profile"},
        {"same happ id", with_version({{"profiles", {happ("a"), happ("a")}}}), "Duplicate profile"},
        {"happ id blank", with_version({{"profiles", {happ("a b")}}}),
         "Invalid configuration identifier"},
        {"happ without uri", with_version({{"profiles", {Json{{"protocol", "happ"}}}}}),
         "Invalid proxy URI"},
        {"bad deployment", with_version({{"deployments", {pair("a"), 5}}}),
         "Expected server configuration"},
        {"same deployment id", with_version({{"deployments", {pair("a"), pair("a")}}}),
         "Duplicate server configuration"},
        {"active unknown", with_version({{"profiles", {tunnel(wg_text)}}, {"active", "x"}}),
         "Unknown active profile"},
        {"active input id",
         with_version(
             {{"profiles", {Json{{"id", "home"}, {"config", wg_text}}}}, {"active", "home"}}),
         "Unknown active profile"},
        {"active number", with_version({{"active", 1}}), "Unknown active profile"},
        {"active array",
         with_version({{"active", Json::array({wg_id})}, {"profiles", {tunnel(wg_text)}}}),
         "Unknown active profile"},
        {"active object", with_version({{"active", Json::object()}}), "Unknown active profile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An input that is wrongly accepted gives "ok" here, which equals none of the messages in
        // the table, so it cannot pass unnoticed.
        EXPECT_EQ(failure_of([&] { bundle(c.input, validator); }), c.message);
    }
}

TEST(Bundle, ChecksRunInOrder) {
    // A bad profile is reported before a bad deployment, and both before an unknown active entry;
    // a bad deployment before a duplicate deployment id.
    Json input = with_version({{"active", "x"},
                               {"profiles", {Json{{"config", 5}}}},
                               {"deployments", {pair("a"), pair("a"), 5}}});
    // All three sections are faulty at this point. Each step below empties one of them, which
    // uncovers the fault that is checked next.
    EXPECT_EQ(failure_of([&] { bundle(input, validator); }), "Profile config must be text");
    input["profiles"] = Json::array();
    // The two equal ids stand before the 5 in the list, yet the 5 is reported: ids are compared
    // only after the entries themselves have been checked.
    EXPECT_EQ(failure_of([&] { bundle(input, validator); }), "Expected server configuration");
    input["deployments"] = Json::array();
    EXPECT_EQ(failure_of([&] { bundle(input, validator); }), "Unknown active profile");
}

// The tunnel is found under the id derived from its text, the Happ entry under the id it was
// given. The active value must come back unchanged in both cases.
TEST(Bundle, ActiveNamesAnyKindOfEntry) {
    for (const Json& active : {Json(wg_id), Json("phone")}) {
        Json input =
            with_version({{"profiles", {tunnel(wg_text), happ("phone")}}, {"active", active}});
        EXPECT_EQ(bundle(input, validator)["active"], active);
    }
}

// The first character must be an ASCII letter or digit; after that "-" and "_" are allowed too, up
// to 64 characters in total. A line feed at the end is refused like any other foreign character.
TEST(Identifier, AcceptsOnlyTheIdentifierForm) {
    for (const Json& good : {Json("a"), Json("0"), Json("A-_9z"), Json(std::string(64, 'x'))}) {
        EXPECT_EQ(identifier(good), good);
    }
    // Empty text and null are refused here, although deployment accepts both as an id. Replacing
    // them with a fresh identifier is thus done before identifier is asked, not by it.
    for (const Json& bad :
         {Json(""), Json("-a"), Json("_a"), Json("a b"), Json("a.b"), Json("é"), Json("a\n"),
          Json(std::string(65, 'x')), Json(1), Json(true), Json(nullptr), Json::array({"a"})}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_EQ(failure_of([&] { identifier(bad); }), "Invalid configuration identifier");
    }
}

TEST(Identifier, EmptyIdsDrawFreshOnes) {
    // Every "nothing given" form draws a new random identifier, for Happ entries and deployments.
    const Json empties[] = {Json(nullptr), Json(""),  Json(false),   Json(0),
                            Json(0u),      Json(0.0), Json::array(), Json::object()};
    // Collects the ids drawn for both kinds of entry, so that a repeat shows up as a set that is
    // too small.
    std::set<std::string> seen;
    for (const Json& empty : empties) {
        SCOPED_TRACE(empty.dump());
        Json entry = happ(empty);
        Json server = pair("x");
        server["id"] = empty;
        // Initialising a Json by value copies the id out of the temporary bundle, which is gone at
        // the end of this statement.
        Json happ_id =
            bundle(with_version({{"profiles", {entry}}}), validator)["profiles"][0]["id"];
        Json server_id = deployment(server)["id"];
        EXPECT_TRUE(is_fresh_identifier(happ_id)) << happ_id;
        EXPECT_TRUE(is_fresh_identifier(server_id)) << server_id;
        seen.insert(happ_id.get<std::string>());
        seen.insert(server_id.get<std::string>());
    }
    // An absent key is a separate path from a key with an empty value, so it is tried on its own.
    Json missing = pair("x");
    missing.erase("id");
    Json drawn = deployment(missing);
    EXPECT_TRUE(is_fresh_identifier(drawn["id"]));
    EXPECT_EQ(drawn["name"], drawn["id"]);  // the name defaults to the drawn id
    seen.insert(drawn["id"].get<std::string>());
    // With eight empty forms this expects 2 * 8 + 1 = 17 different ids: one Happ entry and one
    // deployment for each form, plus the deployment without an id key.
    EXPECT_EQ(seen.size(), 2 * std::size(empties) + 1);  // 48 random bits: no repeats expected
    // Non-empty values that are not identifiers are refused rather than replaced.
    for (const Json& other : {Json(true), Json(1), Json(0.5), Json::array({0})}) {
        Json server = pair("x");
        server["id"] = other;
        EXPECT_EQ(failure_of([&] { deployment(server); }), "Invalid configuration identifier");
    }
}

// Text is kept as it is and other values become their compact JSON text, so null gives "null" and
// not an empty name. The result is then cut to 80 characters for a name and 2048 for a key.
TEST(Deployment, NamesAndKeysAreTurnedIntoTextAndCut) {
    std::string long_name;
    for (int i = 0; i < 100; ++i) long_name += "я";
    std::string long_key;
    for (int i = 0; i < 3000; ++i) long_key += "€";
    struct Case {
        const char* key;
        Json given;
        std::string expected;
    };
    // The cut counts characters, not bytes. "я" takes two bytes, so 80 of them are 160 bytes; "€"
    // takes three, so 2048 of them are 6144 bytes. A cut by bytes would shorten these two rows
    // further and could split a character.
    const Case cases[] = {
        {"name", long_name, long_name.substr(0, 80 * 2)},
        {"name", std::string(100, 'n'), std::string(80, 'n')},
        {"name", 5, "5"},
        {"name", 2.5, "2.5"},
        {"name", true, "true"},
        {"name", Json::array({1, 2}), "[1, 2]"},
        {"name", Json{{"a", "ü"}}, R"({"a": "ü"})"},
        {"name", nullptr, "null"},
        {"key", long_key, long_key.substr(0, 2048 * 3)},
        {"key", 7, "7"},
        {"key", nullptr, "null"},
        {"happ_sni", "vpn.example.org", "vpn.example.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.given.dump());
        Json server = pair("x");
        server[c.key] = c.given;
        EXPECT_EQ(deployment(server)[c.key], c.expected);
    }
    // Values built in memory rather than parsed may hold broken UTF-8: refused, never cut blindly.
    for (const char* key : {"name", "key"}) {
        // 0xD0 opens a two-byte sequence that never gets its second byte. The text is far below
        // either limit, so it is refused even where nothing has to be cut.
        Json server = pair("x");
        server[key] = "ok\xD0";
        EXPECT_THROW(deployment(server), ValidationError) << key;
    }
}

TEST(Deployment, AddressesMustBePublicAndDistinct) {
    struct Case {
        Json entry;
        Json exit;
        std::string message;
    };
    // Takes the wording from the parser itself, so the row that uses it shows that deployment
    // passes the parser's message on unchanged.
    const std::string parser_message = failure_of([] { ip::parse_ipv4("8.8.08.8"); });
    // If the parser ever accepted this text, both sides of that row could read "ok" and the
    // comparison would prove nothing.
    ASSERT_NE(parser_message, "ok");
    const Case cases[] = {
        {"10.0.0.1", "1.1.1.1", "VPN VPS must have public IPv4 addresses"},
        {"100.64.1.1", "1.1.1.1", "VPN VPS must have public IPv4 addresses"},
        {"203.0.113.5", "1.1.1.1", "VPN VPS must have public IPv4 addresses"},
        {"8.8.8.8", 167772161, "VPN VPS must have public IPv4 addresses"},  // 10.0.0.1
        {134744072, "8.8.8.8", "Entry and exit must differ"},
        {"8.8.8.8", "8.8.08.8", parser_message},
        {1.5, "8.8.8.8", "Invalid IPv4 address: 1.5"},
        {true, "8.8.8.8", "Invalid IPv4 address: true"},
        {nullptr, "8.8.8.8", "Invalid IPv4 address: null"},
        {-1, "8.8.8.8", "Invalid IPv4 address: -1"},
        {4294967296LL, "8.8.8.8", "Invalid IPv4 address: 4294967296"},
        // Shown short and printable, like the parser's own quoting.
        {Json::array({"a\u202Eb"}), "8.8.8.8", "Invalid IPv4 address: [\"a?b\"]"},
        {"8.8.8.8", "192.168.1.1", "VPN VPS must have public IPv4 addresses"},
        {"192.0.0.9", "192.0.0.10", "ok"},
        {4294967295LL, "224.0.0.1", "VPN VPS must have public IPv4 addresses"},
        {"224.0.0.1", 16843009, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.dump() + " " + c.exit.dump());
        Json server = {{"entry", c.entry}, {"exit", c.exit}};
        EXPECT_EQ(failure_of([&] { deployment(server); }), c.message);
    }
    // Whatever form came in, dotted text goes out: 16843009 is 1.1.1.1.
    EXPECT_EQ(deployment(Json{{"entry", "224.0.0.1"}, {"exit", 16843009}})["exit"], "1.1.1.1");
    // An absent address is reported as a missing field, unlike a null one, which the table above
    // expects to be an invalid address.
    EXPECT_EQ(failure_of([] { deployment(Json{{"exit", "1.1.1.1"}}); }), "missing entry");
    EXPECT_EQ(failure_of([] { deployment(Json{{"entry", "1.1.1.1"}}); }), "missing exit");
    // The entry is parsed and tested completely before the exit is looked at.
    const Json private_entry = {{"entry", "10.0.0.1"}};
    // The mirror image of private_entry: each has one private address and lacks the other, so the
    // message tells which side was looked at first.
    const Json private_exit = {{"exit", "10.0.0.1"}};
    EXPECT_EQ(failure_of([&] { deployment(private_entry); }),
              "VPN VPS must have public IPv4 addresses");
    EXPECT_EQ(failure_of([&] { deployment(private_exit); }), "missing entry");
    EXPECT_EQ(failure_of([] { deployment(Json::array()); }), "Expected server configuration");
}

// The type decides before the value: the floats 22.0 and 1e2 are refused although they are whole,
// and booleans do not count as 0 or 1. In texts, decimal digits of other scripts are accepted, but
// no sign, blank or point.
TEST(Deployment, PortsTakeWholeNumbersAndDecimalDigitTexts) {
    struct Case {
        Json given;
        // Zero can stand for a refusal because it is itself no valid port, so no accepted row
        // needs it.
        int expected;  // 0: refused
    };
    // The value is limited, not the length of the text: 443 behind thirty zeros passes, while 26
    // nines must be refused instead of wrapping round to some port in range.
    const Case cases[] = {
        {2222, 2222},
        {"2222", 2222},
        {"٢٢٢٢", 2222},  // Arabic-Indic digits
        {"２２", 22},    // fullwidth digits
        {"1", 1},
        {65535, 65535},
        {"000000000000000000000000000000443", 443},
        {true, 0},
        {false, 0},
        {0, 0},
        {"0", 0},
        {65536, 0},
        {"65536", 0},
        {"99999999999999999999999999", 0},
        {22.0, 0},
        {1e2, 0},
        {-22, 0},
        {"-22", 0},
        {"+22", 0},
        {" 22", 0},
        {"22.0", 0},
        {"²²", 0},  // superscripts are digits, but not decimal digits
        {"", 0},
        {nullptr, 0},
        {Json::array({22}), 0},
    };
    for (const char* key : {"entry_ssh_port", "exit_ssh_port", "entry_udp_port", "exit_udp_port",
                            "wg_port", "happ_port"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(key) + " " + c.given.dump());
            Json server = pair("x");
            server[key] = c.given;
            if (c.expected == 0) {
                EXPECT_EQ(failure_of([&] { deployment(server); }),
                          std::string("Invalid port: ") + key);
            } else {
                // Comparing the compact text also checks the type: a port kept as text would
                // appear in quotes and differ from the bare number.
                EXPECT_EQ(json::compact(deployment(server)[key]), std::to_string(c.expected));
            }
        }
    }
    // Equal ports are no fault; ports are checked in their fixed order.
    Json server = pair("x");
    // 22 is also the default of the two SSH ports and brings no complaint. Of the two bad values,
    // exit_udp_port is named although happ_port was set first.
    server["wg_port"] = 22;
    server["happ_port"] = 0;
    server["exit_udp_port"] = "x";
    EXPECT_EQ(failure_of([&] { deployment(server); }), "Invalid port: exit_udp_port");
}

TEST(Deployment, ChoicesAcceptOnlyTheirExactValues) {
    struct Case {
        const char* key;
        Json given;
        std::string message;  // "ok" when accepted as given
    };
    // Values are compared exactly: "SSH" is not "ssh", the number 2.0 is not the text "2.0", and 1
    // or "true" is not a boolean. A host name must end in a label made of letters only and longer
    // than one letter, so "example.c" and "example.c0m" fail, as does a trailing dot; an accepted
    // name keeps its upper case.
    const Case cases[] = {
        {"link", "ssh", "ok"},
        {"link", "awg", "ok"},
        {"link", "tcp", "Invalid link"},
        {"link", "SSH", "Invalid link"},
        {"link", nullptr, "Invalid link"},
        {"protocol", "3.1", "ok"},
        {"protocol", 2.0, "Invalid protocol"},
        {"protocol", "2", "Invalid protocol"},
        {"wireguard", false, "ok"},
        {"wireguard", "true", "Invalid boolean wireguard"},
        {"wireguard", 1, "Invalid boolean wireguard"},
        {"happ", true, "ok"},
        {"happ", nullptr, "Invalid boolean happ"},
        {"happ_sni", "localhost", "Invalid Reality target hostname"},
        {"happ_sni", "example.c", "Invalid Reality target hostname"},
        {"happ_sni", "example.c0m", "Invalid Reality target hostname"},
        {"happ_sni", "example.co-m", "Invalid Reality target hostname"},
        {"happ_sni", ".com", "Invalid Reality target hostname"},
        {"happ_sni", "exa mple.com", "Invalid Reality target hostname"},
        {"happ_sni", "пример.рф", "Invalid Reality target hostname"},
        {"happ_sni", "example.com.", "Invalid Reality target hostname"},
        {"happ_sni", 5, "Invalid Reality target hostname"},
        {"happ_sni", nullptr, "Invalid Reality target hostname"},
        {"happ_sni", "a..b-1.example.COM", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.given.dump());
        Json server = pair("x");
        server[c.key] = c.given;
        // Two checks in one: the inner comparison shows that an accepted value is returned
        // unchanged, and a thrown error leaves the lambda before it and becomes the outcome.
        std::string outcome = failure_of([&] { EXPECT_EQ(deployment(server)[c.key], c.given); });
        EXPECT_EQ(outcome, c.message);
    }
    // The checks run in their fixed order: mend the first fault and the next one shows.
    const std::pair<const char*, const char*> order[] = {
        {"exit", "VPN VPS must have public IPv4 addresses"},
        {"wg_port", "Invalid port: wg_port"},
        {"link", "Invalid link"},
        {"protocol", "Invalid protocol"},
        {"wireguard", "Invalid boolean wireguard"},
        {"happ", "Invalid boolean happ"},
        {"happ_sni", "Invalid Reality target hostname"},
    };
    // Has a fault in every field named in the list above; only the entry address is valid from the
    // start.
    Json server = {{"entry", "8.8.8.8"}, {"exit", "10.1.1.1"}, {"wg_port", 0}, {"link", "x"},
                   {"protocol", "1"},    {"wireguard", 1},     {"happ", 1},    {"happ_sni", "x"}};
    for (const auto& [key, message] : order) {
        EXPECT_EQ(failure_of([&] { deployment(server); }), message);
        // pair holds a value for "exit" only. For the other keys, operator[] on the temporary
        // object yields null.
        server[key] = pair("x")[key];
        // Null must not stay behind, since for example a null link is refused as well. With the
        // key removed the default applies, and the next fault can show.
        if (server[key].is_null()) server.erase(key);
    }
    EXPECT_EQ(failure_of([&] { deployment(server); }), "ok");
}

TEST(Loads, SizeLimitCountsBytes) {
    // A bundle of exactly 4 MiB, padded with a two-byte character so that bytes and characters
    // differ; one more byte crosses the limit.
    const std::string head = R"({"version": 1, "pad": ")";
    const std::string tail = R"("})";
    // Fills with two-byte characters while a whole one still fits, then with single bytes. Head
    // and tail take 25 bytes together, which leaves an odd number, so one "e" closes the gap.
    std::string text = head;
    while (text.size() + tail.size() + 2 <= max_bundle_bytes) text += "é";
    while (text.size() + tail.size() < max_bundle_bytes) text += "e";
    text += tail;
    ASSERT_EQ(text.size(), max_bundle_bytes);
    EXPECT_EQ(failure_of([&] { loads(text, validator); }), "ok");
    // The extra byte goes just inside the opening quote of the padding, so the text is still
    // well-formed JSON and only its size is at fault.
    text.insert(head.size(), "e");
    EXPECT_EQ(failure_of([&] { loads(text, validator); }), "Configuration exceeds 4 MiB");
}

// A value nested far deeper than any parsed document may be, as a caller can build in memory.
Json nested_arrays(std::size_t depth) {
    // Wraps from the inside out: a depth of 1 gives [], and 3 gives [[[]]].
    Json value = Json::array();
    for (std::size_t i = 1; i < depth; ++i) {
        Json outer = Json::array();
        // Moving keeps each round at a constant cost. A copy would walk through all levels built
        // so far, and recursively at that.
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

TEST(Bundle, DeepValuesAreRefusedWithoutRecursingIntoThem) {
    // Each input holds null where the deep value goes; the deep value is moved in, never copied.
    struct Case {
        std::string what;
        Json input;
        // A JSON pointer to the null in the input that the deep value replaces, such as
        // /profiles/0/uri.
        const char* place;
        std::string message;
    };
    // Five of the messages are fixed texts that do not show the value. The address message does
    // quote it, but stops after 64 characters and adds "...", so its length does not grow with the
    // depth.
    Case cases[] = {
        {"happ uri", with_version({{"profiles", {Json{{"protocol", "happ"}, {"uri", nullptr}}}}}),
         "/profiles/0/uri", "Invalid proxy URI"},
        {"happ id",
         with_version(
             {{"profiles", {Json{{"id", nullptr}, {"protocol", "happ"}, {"uri", happ_link}}}}}),
         "/profiles/0/id", "Invalid configuration identifier"},
        {"config", with_version({{"profiles", {Json{{"config", nullptr}}}}}), "/profiles/0/config",
         "Profile config must be text"},
        {"active", with_version({{"active", nullptr}}), "/active", "Unknown active profile"},
        {"entry", with_version({{"deployments", {Json{{"entry", nullptr}, {"exit", "1.1.1.1"}}}}}),
         "/deployments/0/entry", "Invalid IPv4 address: " + std::string(64, '[') + "..."},
        {"version", Json{{"version", nullptr}}, "/version",
         "Expected QuoltVPN configuration version 1"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The pointer must name a slot that already exists in the case's input. The temporary is
        // moved into it, so the 100000 levels exist once.
        c.input[Json::json_pointer(c.place)] = nested_arrays(100000);
        EXPECT_EQ(failure_of([&] { bundle(c.input, validator); }), c.message);
    }
}

// The same kind of value in the same place as the "happ uri" case above, but arriving as text. The
// message is now the parser's depth limit and not "Invalid proxy URI", so the profile check was
// never reached.
TEST(Loads, DeepDocumentIsRefusedBeforeItIsBuilt) {
    const std::string text = R"({"version":1,"profiles":[{"protocol":"happ","uri":)" +
                             std::string(100000, '[') + std::string(100000, ']') + "}]}";
    EXPECT_EQ(failure_of([&] { loads(text, validator); }),
              "Invalid JSON: nested deeper than 64 levels");
}

TEST(Loads, ByteOrderMarkOnlyWhereTheCallerAllowsOne) {
    // The mark is a literal of its own because escapes such as \xEF are not interpreted inside a
    // raw string.
    const std::string text =
        "\xEF\xBB\xBF"
        R"({"version": 1})";
    EXPECT_EQ(failure_of([&] { loads(text, validator); }),
              "Unexpected byte-order mark at the start of the JSON text");
    // The permission concerns the JSON text only. A mark at the start of a profile's config, as in
    // wg_text, needs no such argument.
    EXPECT_EQ(loads(text, validator, json::Bom::allow)["version"], 1);
}

TEST(Loads, MalformedJsonIsAValidationError) {
    // In order: no text at all, an object left open, a comma before the closing brace, a byte that
    // is not UTF-8, text after the end of the document, and half of a surrogate pair. Only the
    // exception type is checked, not the wording.
    for (const char* text : {"", "{", R"({"version": 1,})", "\xFF", R"({"version": 1} x)",
                             R"({"version": 1, "active": "\ud800"})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(loads(text, validator), ValidationError);
    }
}

}  // namespace
}  // namespace quolt::configuration
