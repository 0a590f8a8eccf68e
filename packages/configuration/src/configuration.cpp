// Bundle, deployment and identifier validators. Every function builds a fresh canonical value and
// either returns it or throws; nothing here touches files or shared state.
#include <quolt/configuration.hpp>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>

#include <quolt/ascii.hpp>
#include <quolt/crypto.hpp>
#include <quolt/errors.hpp>
#include <quolt/ip.hpp>
#include <quolt/quoted.hpp>
#include <quolt/unicode.hpp>
#include <quolt/utf8.hpp>

namespace quolt::configuration {
namespace {

// The limits on counts are inclusive: 512 profiles pass and 513 are refused, before a single entry
// has been validated.
constexpr std::size_t max_profiles = 512;
constexpr std::size_t max_deployments = 64;
// This length and the key's are in code points, because cut() applies them; longer text is
// shortened, not refused. The identifier length is in bytes, which is the same as characters
// there, since identifiers are plain ASCII.
constexpr std::size_t name_length = 80;
constexpr std::size_t key_length = 2048;
constexpr std::size_t identifier_length = 64;
constexpr std::size_t fresh_identifier_length = 12;

// Being noreturn, it lets a check stand as a plain statement: the code behind it may rely on the
// condition, and choice() can end without a return.
[[noreturn]] void refuse(const std::string& message) {
    throw ValidationError(message);
}

// Null means that the key is absent; a member holding JSON null gives a real pointer, and callers
// treat the two differently. The pointer looks into the object and lasts only as long as that
// object stays unchanged.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Strings come through as they are; every other JSON value, null included, is shown in its compact
// JSON form, so that a number typed as a name still reads like the number. Only a missing member
// takes the fallback.
std::string as_text(const Json* value, std::string_view fallback) {
    if (value == nullptr) return std::string(fallback);
    if (value->is_string()) return value->get<std::string>();
    return json::compact(*value);
}

// Cuts count code points, never bytes. A value built in memory rather than parsed may hold
// malformed UTF-8: refuse it with the decoder's message instead of cutting through a sequence.
std::string cut(const std::string& text, std::size_t count) {
    utf8::check(text);
    return std::string(utf8::prefix(text, count));
}

// The forms that count as "no id given": each of them draws a fresh random identifier.
bool is_empty_id(const Json* value) {
    if (value == nullptr) return true;
    switch (value->type()) {
        case Json::value_t::null:
            return true;
        case Json::value_t::string:
            return value->get_ref<const std::string&>().empty();
        case Json::value_t::boolean:
            return !value->get<bool>();
        // The JSON library keeps signed and unsigned integers as separate types, so zero has to be
        // tested in both.
        case Json::value_t::number_integer:
            return value->get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned:
            return value->get<std::uint64_t>() == 0;
        case Json::value_t::number_float:
            return value->get<double>() == 0.0;
        case Json::value_t::array:
        case Json::value_t::object:
            return value->empty();
        default:
            // What is not empty goes on to identifier(), so an id of 7 or true is refused there
            // for not being a string rather than replaced.
            return false;
    }
}

// 48 random bits: the first twelve hex digits of a version-4 UUID, which are all random.
std::string fresh_identifier() {
    std::string out;
    // The first group gives 8 digits and the second 4, so the loop stops just before the third
    // group, which opens with the fixed version digit.
    for (char c : crypto::uuid4()) {
        if (c == '-') continue;
        out += c;
        if (out.size() == fresh_identifier_length) break;
    }
    return out;
}

// A null pointer counts as empty, so the dereference is reached only with a real member. Input
// without an id gets a different one on each call, so validating it twice does not give equal
// results.
Json identifier_or_fresh(const Json* value) {
    return is_empty_id(value) ? Json(fresh_identifier()) : identifier(*value);
}

[[noreturn]] void refuse_address(const Json& value) {
    // The IP parser's wording for values that are not even text, shown in their JSON form, short
    // and printable.
    refuse("Invalid IPv4 address: " + printable(json::compact(value), 64));
}

// Accepts dotted text or the address as one integer: 134744072 is 0x08080808, that is 8.8.8.8.
// Both forms leave as the same canonical text, which deployment() relies on when it compares the
// two addresses.
std::string public_ipv4(const Json& value) {
    std::uint32_t address = 0;
    if (value.is_string()) {
        address = ip::parse_ipv4(value.get_ref<const std::string&>());
    } else if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        // The range must be tested before the cast, which would otherwise wrap: 4294967296 would
        // turn into 0.
        if (number > 0xFFFFFFFFu) refuse_address(value);
        address = static_cast<std::uint32_t>(number);
    } else if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if (number < 0 || number > 0xFFFFFFFFll) refuse_address(value);
        address = static_cast<std::uint32_t>(number);
    } else {
        refuse_address(value);
    }
    if (!ip::is_public_ipv4(address)) refuse("VPN VPS must have public IPv4 addresses");
    return ip::format_ipv4(address);
}

// The port's value, or 0 when the value is not a port at all. Long digit strings saturate above
// the range instead of overflowing.
std::uint32_t port_value(const Json& value) {
    // The first number past the valid range stands for everything larger, so port() refuses it
    // with its ordinary range test.
    constexpr std::uint32_t over = 65536;
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        return number > over ? over : static_cast<std::uint32_t>(number);
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if (number < 0) return 0;
        return number > over ? over : static_cast<std::uint32_t>(number);
    }
    if (!value.is_string()) return 0;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return 0;
    std::uint32_t number = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = 0;
        try {
            // The call also moves pos past the character it decoded, which is the loop's only
            // progress.
            c = utf8::next(text, pos);
        } catch (const ValidationError&) {
            return 0;  // malformed text is no more a port than any other text
        }
        int digit = unicode::decimal_value(c);
        // A sign, a blank or a dot makes the whole text no port, so "22 " and "+22" give 0.
        // Leading zeros are harmless: "0022" gives 22.
        if (digit < 0) return 0;
        number = number * 10 + static_cast<std::uint32_t>(digit);
        // Capping after each digit keeps the next step small: at most 65536 * 10 + 9 = 655369,
        // well within 32 bits. "999999" goes 9999, 99999 capped to 65536, then 655369 capped
        // again.
        if (number > over) number = over;
    }
    return number;
}

// Only an absent key takes the fallback; null, like other values that are no port, comes back from
// port_value() as 0 and is refused. A port given as the text "22" is stored as the number 22.
Json port(const Json& deployment, const char* key, std::uint32_t fallback) {
    const Json* value = member(deployment, key);
    if (value == nullptr) return fallback;
    std::uint32_t number = port_value(*value);
    if (number < 1 || number > 65535) refuse(std::string("Invalid port: ") + key);
    return number;
}

// The match is exact, including case. The fallback is returned unchecked, so callers must pass one
// of the two allowed values.
std::string choice(const Json& deployment, const char* key, const char* fallback, const char* first,
                   const char* second, const char* message) {
    const Json* value = member(deployment, key);
    if (value == nullptr) return fallback;
    if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        if (text == first || text == second) return text;
    }
    refuse(message);
}

// Only real JSON booleans count: 0, 1, "true" and null are refused, not converted.
bool flag(const Json& deployment, const char* key, bool fallback) {
    const Json* value = member(deployment, key);
    if (value == nullptr) return fallback;
    if (!value->is_boolean()) refuse(std::string("Invalid boolean ") + key);
    return value->get<bool>();
}

// [a-zA-Z0-9.-]+\.[a-zA-Z]{2,} as a whole: the final label is the text after the last dot, since
// the last part cannot hold a dot.
bool is_reality_target(std::string_view name) {
    for (char c : name) {
        if (!ascii::is_alnum(c) && c != '.' && c != '-') return false;
    }
    auto dot = name.rfind('.');
    // A dot at position 0 leaves nothing in front of the final label, so ".com" fails here.
    if (dot == std::string_view::npos || dot == 0) return false;
    auto last = name.substr(dot + 1);
    if (last.size() < 2) return false;
    for (char c : last) {
        if (!ascii::is_letter(c)) return false;
    }
    return true;
}

// Accepts 1 and 1.0 but neither "1" nor true; bundle() writes the integer 1 in each case.
bool is_version_one(const Json* value) {
    if (value == nullptr) return false;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>() == 1;
    if (value->is_number_integer()) return value->get<std::int64_t>() == 1;
    if (value->is_number_float()) return value->get<double>() == 1.0;
    return false;
}

// Two shapes leave here: Happ entries with "uri" and an id from the entry, and the rest with
// "config" and an id and protocol from validate_profile. For the latter the entry's own "id" and
// "protocol" do not reach the result.
Json profile_entry(const Json& entry, const ProfileValidator& validate_profile) {
    if (!entry.is_object()) refuse("Invalid profile");
    std::string name = cut(as_text(member(entry, "name"), "Profile"), name_length);
    Json canonical = Json::object();
    const Json* protocol = member(entry, "protocol");
    if (protocol != nullptr && protocol->is_string() &&
        protocol->get_ref<const std::string&>() == "happ") {
        // A default Json is null, so an absent "uri" is refused by happ_uri() like any other value
        // that is not text. An absent "config" throws MissingField instead.
        static const Json missing;
        const Json* uri = member(entry, "uri");
        // Both branches are references: the untrusted value itself is never copied.
        Json checked = happ_uri(uri != nullptr ? *uri : missing);
        canonical["id"] = identifier_or_fresh(member(entry, "id"));
        canonical["name"] = std::move(name);
        canonical["protocol"] = "happ";
        canonical["uri"] = std::move(checked);
        return canonical;
    }
    const Json* config = member(entry, "config");
    if (config == nullptr) throw MissingField("config");
    if (!config->is_string()) refuse("Profile config must be text");
    auto [text, kind, id] = validate_profile(config->get_ref<const std::string&>());
    canonical["id"] = std::move(id);
    canonical["name"] = std::move(name);
    canonical["protocol"] = std::move(kind);
    canonical["config"] = std::move(text);
    return canonical;
}

}  // namespace

bool is_device_name(std::string_view name) {
    constexpr std::size_t max_device_name = 32;
    if (name.empty() || name.size() > max_device_name || !ascii::is_letter(name[0])) return false;
    for (char c : name) {
        if (!ascii::is_alnum(c) && c != '_' && c != '-') return false;
    }
    return true;
}

Json identifier(const Json& value) {
    constexpr const char* message = "Invalid configuration identifier";
    if (!value.is_string()) refuse(message);
    const auto& text = value.get_ref<const std::string&>();
    // The emptiness test must come first, since text[0] is read last. The first character is
    // stricter than the rest: "a-1" passes, "-a1" does not.
    if (text.empty() || text.size() > identifier_length || !ascii::is_alnum(text[0])) {
        refuse(message);
    }
    for (char c : text) {
        if (!ascii::is_alnum(c) && c != '_' && c != '-') refuse(message);
    }
    return value;
}

Json deployment(const Json& value) {
    if (!value.is_object()) refuse("Expected server configuration");
    Json id = identifier_or_fresh(member(value, "id"));
    // The name falls back to the id, a freshly drawn one included, so the id must be settled first
    // and not moved away until the name is built. A name given as empty text stays empty.
    std::string name =
        cut(as_text(member(value, "name"), id.get_ref<const std::string&>()), name_length);

    std::string addresses[2];
    const char* address_keys[2] = {"entry", "exit"};
    for (int i = 0; i < 2; ++i) {
        const Json* address = member(value, address_keys[i]);
        if (address == nullptr) throw MissingField(address_keys[i]);
        addresses[i] = public_ipv4(*address);
    }
    if (addresses[0] == addresses[1]) refuse("Entry and exit must differ");

    Json entry_ssh_port = port(value, "entry_ssh_port", 22);
    Json exit_ssh_port = port(value, "exit_ssh_port", 22);
    Json entry_udp_port = port(value, "entry_udp_port", 51820);
    Json exit_udp_port = port(value, "exit_udp_port", 51821);
    Json wg_port = port(value, "wg_port", 51822);
    Json happ_port = port(value, "happ_port", 2443);

    std::string link = choice(value, "link", "awg", "awg", "ssh", "Invalid link");
    std::string protocol = choice(value, "protocol", "2.0", "2.0", "3.1", "Invalid protocol");
    bool wireguard = flag(value, "wireguard", true);
    bool happ = flag(value, "happ", false);
    std::string key = cut(as_text(member(value, "key"), ""), key_length);
    std::string happ_sni = as_text(member(value, "happ_sni"), default_happ_sni);
    // The name is checked even when "happ" is false, so a bad one fails the whole deployment.
    if (!is_reality_target(happ_sni)) refuse("Invalid Reality target hostname");

    // Only the keys set below survive; unknown members of the input are dropped. The JSON type
    // keeps insertion order, so the order of these lines is the order in the written document.
    Json out = Json::object();
    out["id"] = std::move(id);
    out["name"] = std::move(name);
    out["entry"] = std::move(addresses[0]);
    out["exit"] = std::move(addresses[1]);
    out["entry_ssh_port"] = std::move(entry_ssh_port);
    out["exit_ssh_port"] = std::move(exit_ssh_port);
    out["entry_udp_port"] = std::move(entry_udp_port);
    out["exit_udp_port"] = std::move(exit_udp_port);
    out["wg_port"] = std::move(wg_port);
    out["happ_port"] = std::move(happ_port);
    out["link"] = std::move(link);
    out["protocol"] = std::move(protocol);
    out["wireguard"] = wireguard;
    out["happ"] = happ;
    out["key"] = std::move(key);
    out["happ_sni"] = std::move(happ_sni);
    return out;
}

Json bundle(const Json& value, const ProfileValidator& validate_profile) {
    if (!value.is_object() || !is_version_one(member(value, "version"))) {
        refuse("Expected QuoltVPN configuration version 1");
    }
    // Static, because the pointers below may refer to it. An absent list counts as empty, while a
    // list given as null fails the array test and gets the same message as one that is too long.
    static const Json empty_list = Json::array();
    const Json* profiles = member(value, "profiles");
    const Json* deployments = member(value, "deployments");
    if (profiles == nullptr) profiles = &empty_list;
    if (deployments == nullptr) deployments = &empty_list;
    if (!profiles->is_array() || profiles->size() > max_profiles || !deployments->is_array() ||
        deployments->size() > max_deployments) {
        refuse("Too many configurations");
    }

    Json entries = Json::array();
    std::unordered_set<std::string> profile_ids;
    for (const Json& entry : *profiles) {
        Json canonical = profile_entry(entry, validate_profile);
        // Ids are compared in canonical form, after validation, and both kinds of profile share
        // this set. Servers have their own, so a server may carry the same id as a profile.
        if (!profile_ids.insert(canonical["id"].get<std::string>()).second) {
            refuse("Duplicate profile");
        }
        entries.push_back(std::move(canonical));
    }

    Json servers = Json::array();
    for (const Json& item : *deployments) servers.push_back(deployment(item));
    // Duplicates are sought only once all servers have passed, so an invalid server is reported
    // ahead of a repeated id.
    std::unordered_set<std::string> server_ids;
    for (const Json& server : servers) {
        if (!server_ids.insert(server["id"].get<std::string>()).second) {
            refuse("Duplicate server configuration");
        }
    }

    Json active = nullptr;
    if (const Json* given = member(value, "active"); given != nullptr && !given->is_null()) {
        // Needs the complete set of canonical ids, so it must follow the profile loop. An absent
        // or null "active" is stored as null, meaning no active profile.
        if (!given->is_string() || !profile_ids.contains(given->get<std::string>())) {
            refuse("Unknown active profile");
        }
        active = *given;
    }

    Json out = Json::object();
    out["version"] = 1;
    out["active"] = std::move(active);
    out["profiles"] = std::move(entries);
    out["deployments"] = std::move(servers);
    return out;
}

Json loads(std::string_view text, const ProfileValidator& validate_profile, json::Bom bom) {
    // The size is in bytes and is tested before parsing, so oversized text never reaches the
    // parser; exactly 4194304 bytes still pass.
    if (text.size() > max_bundle_bytes) refuse("Configuration exceeds 4 MiB");
    return bundle(json::parse(text, bom), validate_profile);
}

}  // namespace quolt::configuration
