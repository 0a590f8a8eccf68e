#include "quolt/profiles.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "quolt/ascii.hpp"
#include "quolt/base64.hpp"
#include "quolt/crypto.hpp"
#include "quolt/errors.hpp"
#include "quolt/ip.hpp"
#include "quolt/quoted.hpp"
#include "quolt/unicode.hpp"
#include "quolt/utf8.hpp"

namespace quolt::profiles {
namespace {

constexpr std::size_t max_shown_key = 64;  // characters of a refused directive in its message

enum class Section { none, interface, peer };

struct KeyInfo {
    std::string_view name;  // lower case
    Section section;
    bool amnezia;
    std::string_view spelling;  // how the tunnel engines' own files write it
};

// Every directive a profile may hold. Nothing here makes a tunnel engine run commands.
constexpr std::array<KeyInfo, 35> keys{{
    {"privatekey", Section::interface, false, "PrivateKey"},
    {"address", Section::interface, false, "Address"},
    {"dns", Section::interface, false, "DNS"},
    {"mtu", Section::interface, false, "MTU"},
    {"listenport", Section::interface, false, "ListenPort"},
    {"jc", Section::interface, true, "Jc"},
    {"jmin", Section::interface, true, "Jmin"},
    {"jmax", Section::interface, true, "Jmax"},
    {"s1", Section::interface, true, "S1"},
    {"s2", Section::interface, true, "S2"},
    {"s3", Section::interface, true, "S3"},
    {"s4", Section::interface, true, "S4"},
    {"h1", Section::interface, true, "H1"},
    {"h2", Section::interface, true, "H2"},
    {"h3", Section::interface, true, "H3"},
    {"h4", Section::interface, true, "H4"},
    {"i1", Section::interface, true, "I1"},
    {"i2", Section::interface, true, "I2"},
    {"i3", Section::interface, true, "I3"},
    {"i4", Section::interface, true, "I4"},
    {"i5", Section::interface, true, "I5"},
    {"rekeytimeout", Section::interface, true, "RekeyTimeout"},
    {"disablecookies", Section::interface, true, "DisableCookies"},
    {"randomtrailers", Section::interface, true, "RandomTrailers"},
    {"rekeyaftertime", Section::interface, true, "RekeyAfterTime"},
    {"rejectaftertime", Section::interface, true, "RejectAfterTime"},
    {"keepalivetimeout", Section::interface, true, "KeepaliveTimeout"},
    {"headerprotectionkey", Section::interface, true, "HeaderProtectionKey"},
    {"maxhandshakeattempts", Section::interface, true, "MaxHandshakeAttempts"},
    {"contentpaddingaddition", Section::interface, true, "ContentPaddingAddition"},
    {"publickey", Section::peer, false, "PublicKey"},
    {"presharedkey", Section::peer, false, "PresharedKey"},
    {"endpoint", Section::peer, false, "Endpoint"},
    {"allowedips", Section::peer, false, "AllowedIPs"},
    {"persistentkeepalive", Section::peer, false, "PersistentKeepalive"},
}};

constexpr std::size_t key_index(std::string_view name) {
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i].name == name) return i;
    throw "unknown key";  // compile-time only
}

constexpr std::size_t k_privatekey = key_index("privatekey");
constexpr std::size_t k_address = key_index("address");
constexpr std::size_t k_dns = key_index("dns");
constexpr std::size_t k_mtu = key_index("mtu");
constexpr std::size_t k_listenport = key_index("listenport");
constexpr std::size_t k_publickey = key_index("publickey");
constexpr std::size_t k_presharedkey = key_index("presharedkey");
constexpr std::size_t k_endpoint = key_index("endpoint");
constexpr std::size_t k_allowedips = key_index("allowedips");
constexpr std::size_t k_persistentkeepalive = key_index("persistentkeepalive");

constexpr std::size_t longest_key = 22;

// Keys grouped by length, so a directive is looked up with a handful of comparisons.
struct KeysByLength {
    std::array<std::array<std::uint8_t, 16>, longest_key + 1> index{};
    std::array<std::uint8_t, longest_key + 1> count{};
};

constexpr KeysByLength group_keys() {
    KeysByLength table;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::size_t length = keys[i].name.size();
        table.index[length][table.count[length]++] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr KeysByLength keys_by_length = group_keys();

std::optional<std::size_t> find_lower_key(std::string_view lower_name, Section section) {
    if (lower_name.size() > longest_key) return std::nullopt;
    const std::size_t length = lower_name.size();
    for (std::size_t n = 0; n < keys_by_length.count[length]; ++n) {
        const std::size_t i = keys_by_length.index[length][n];
        if (keys[i].section == section && keys[i].name == lower_name) return i;
    }
    return std::nullopt;
}

// Keys are compared by their full lower-case mapping (KELVIN SIGN K is a k); plain ASCII keys, the
// common case, are lowered in place without the Unicode tables.
std::optional<std::size_t> find_key(std::string_view key, Section section) {
    std::array<char, longest_key> lowered;
    if (key.size() > lowered.size()) {
        for (char c : key)
            if (static_cast<unsigned char>(c) >= 0x80) return find_lower_key(unicode::lower(key), section);
        return std::nullopt;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        if (static_cast<unsigned char>(c) >= 0x80) return find_lower_key(unicode::lower(key), section);
        lowered[i] = ascii::lower(c);
    }
    return find_lower_key(std::string_view(lowered.data(), key.size()), section);
}

// Lines end at LF, CR, CRLF, VT, FF, FS, GS, RS, NEL, LS and PS. Returns the length of the
// separator that starts at text[pos], or 0.
std::size_t separator_length(std::string_view text, std::size_t pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    switch (c) {
        case '\r':
            return pos + 1 < text.size() && text[pos + 1] == '\n' ? 2 : 1;
        case '\n': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
            return 1;
        case 0xC2:  // U+0085
            return pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x85 ? 2 : 0;
        case 0xE2:  // U+2028, U+2029
            return pos + 2 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x80 &&
                           (static_cast<unsigned char>(text[pos + 2]) & 0xFE) == 0xA8
                       ? 3
                       : 0;
        default:
            return 0;
    }
}

// Eight bytes at a time: true when one of them is below 0x20 or above 0x7F, the only bytes that can
// start a line separator. Lines are long and separators rare, so most words are skipped whole.
bool may_hold_separator(std::uint64_t word) {
    return (((word - 0x2020202020202020ull) | word) & 0x8080808080808080ull) != 0;
}

// True when one of eight ASCII-or-not bytes is below 0x20.
bool holds_control(std::uint64_t word) {
    return ((word - 0x2020202020202020ull) & ~word & 0x8080808080808080ull) != 0;
}

std::uint64_t load_word(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

bool has_control_character(std::string_view value) {
    std::size_t i = 0;
    for (; i + 8 <= value.size(); i += 8)
        if (holds_control(load_word(value.data() + i))) break;
    for (; i < value.size(); ++i)
        if (static_cast<unsigned char>(value[i]) < 0x20) return true;
    return false;
}

constexpr std::array<bool, 256> separator_leads = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : {'\r', '\n', '\x0B', '\x0C', '\x1C', '\x1D', '\x1E', '\xC2', '\xE2'})
        table[c] = true;
    return table;
}();

[[noreturn]] void fail(const char* message) { throw ValidationError(message); }

// Calls check on every trimmed item between commas; an empty item is checked like any other.
template <typename Check>
void for_each_item(std::string_view list, Check check) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i == list.size() || list[i] == ',') {
            check(unicode::trim(list.substr(start, i - start)));
            start = i + 1;
        }
    }
}

// The key in canonical Base64 when it is not written so already: the engines refuse a key whose
// unused low bits are not zero.
std::optional<std::string> canonical_key(std::string_view value) {
    if (base64::decode(value).size() != 32) fail("Неверный ключ");
    // 32 bytes are 43 characters and one '='; the last character's two low bits are unused.
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t last = alphabet.find(value[42]);
    if ((last & 3) == 0) return std::nullopt;
    std::string key(value);
    key[42] = alphabet[last & ~std::size_t{3}];
    return key;
}

// The list with every item that gives its prefix as a dotted mask rewritten with the prefix
// length, which is the only form the engines and `ip address` take; everything else, blanks
// around the items included, stays as written. Empty when no item has a mask.
template <typename Parse>
std::optional<std::string> with_prefix_lengths(std::string_view list, Parse parse) {
    std::optional<std::string> rewritten;
    std::size_t copied = 0;  // bytes of `list` already in `rewritten`
    for_each_item(list, [&](std::string_view item) {
        const ip::Interface parsed = parse(item);
        if (!parsed.masked) return;
        if (!rewritten) rewritten.emplace();
        const auto item_start = static_cast<std::size_t>(item.data() - list.data());
        const std::size_t slash = item.find('/');
        rewritten->append(list.substr(copied, item_start + slash + 1 - copied));
        rewritten->append(std::to_string(parsed.prefix));
        copied = item_start + item.size();
    });
    if (rewritten) rewritten->append(list.substr(copied));
    return rewritten;
}

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

void check_endpoint(std::string_view value) {
    const std::size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) fail("Неверный Endpoint");
    const std::string_view host = value.substr(0, colon);
    const std::string_view port = value.substr(colon + 1);
    if (port.empty() || port.size() > 5) fail("Неверный Endpoint");
    for (char c : port)
        if (!ascii::is_digit(c)) fail("Неверный Endpoint");
    if (host.empty()) fail("Неверный Endpoint");
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') fail("Неверный Endpoint");
        for (char c : host.substr(1, host.size() - 2))
            if (!(ascii::is_hex(c) || c == ':')) fail("Неверный Endpoint");
    } else {
        for (char c : host)
            if (!(ascii::is_alnum(c) || c == '.' || c == '-')) fail("Неверный Endpoint");
    }
    unsigned number = 0;
    for (char c : port) number = number * 10 + static_cast<unsigned>(c - '0');
    if (number < 1 || number > 65535) fail("Неверный порт");
}

void check_digits(std::string_view value) {
    for (std::size_t pos = 0; pos < value.size();) {
        const auto c = static_cast<unsigned char>(value[pos]);
        const bool digit = c < 0x80 ? (++pos, ascii::is_digit(static_cast<char>(c)))
                                    : unicode::is_digit(utf8::next(value, pos));
        if (!digit) fail("Неверное числовое поле");
    }
}

}  // namespace

TunnelProfile validate(std::string_view text) {
    // The encoding check comes first: a text that is not UTF-8 has no size in UTF-8 either.
    utf8::check(text);
    if (text.size() > max_profile_bytes) fail("Слишком большой профиль");

    while (text.starts_with(utf8::byte_order_mark)) text.remove_prefix(utf8::byte_order_mark.size());

    // Headers and directives in input order; a header has no key index.
    struct Line {
        std::string_view key_or_header;
        std::optional<std::size_t> index;
        std::string_view value;
    };
    std::vector<Line> lines;
    lines.reserve(keys.size() + 2);  // one each: a repeated key fails
    std::array<std::optional<std::string_view>, keys.size()> values{};
    Section current = Section::none;
    int headers = 0;
    bool sections_in_order = true;  // exactly [Interface] then [Peer]

    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = start;
        std::size_t separator = 0;
        while (end < text.size()) {
            if (end + 8 <= text.size() && !may_hold_separator(load_word(text.data() + end))) {
                end += 8;
                continue;
            }
            if (separator_leads[static_cast<unsigned char>(text[end])] &&
                (separator = separator_length(text, end)) != 0)
                break;
            ++end;
        }
        std::string_view line = text.substr(start, end - start);
        if (end == text.size() && start == end) break;
        start = end + (separator ? separator : 1);

        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        line = unicode::trim(line);
        if (line.empty()) continue;

        if (line.front() == '[') {
            Section section;
            if (line == "[Interface]")
                section = Section::interface;
            else if (line == "[Peer]")
                section = Section::peer;
            else
                fail("Неизвестная секция");
            ++headers;
            const Section expected = headers == 1 ? Section::interface : Section::peer;
            if (headers > 2 || section != expected) sections_in_order = false;
            current = section;
            lines.push_back({line, std::nullopt, {}});
            continue;
        }

        const std::size_t equals = line.find('=');
        if (current == Section::none || equals == std::string_view::npos)
            fail("Неверный формат профиля");
        const std::string_view key = unicode::trim(line.substr(0, equals));
        const std::string_view value = unicode::trim(line.substr(equals + 1));
        const std::optional<std::size_t> index = find_key(key, current);
        if (!index)
            throw ValidationError("Недопустимая директива: " + printable(key, max_shown_key));
        if (values[*index] || value.empty()) fail("Пустое или повторное поле");
        if (has_control_character(value)) fail("Управляющий символ в профиле");
        values[*index] = value;
        lines.push_back({key, index, value});
    }

    if (headers != 2 || !sections_in_order) fail("Нужен один Interface и один Peer");
    for (std::size_t required : {k_privatekey, k_address, k_publickey, k_endpoint, k_allowedips})
        if (!values[required]) fail("В профиле отсутствуют обязательные поля");

    // Values as the engines take them; a value written that way already is not rewritten.
    std::array<std::optional<std::string>, keys.size()> rewritten{};
    for (std::size_t key_field : {k_privatekey, k_publickey, k_presharedkey})
        if (values[key_field]) rewritten[key_field] = canonical_key(*values[key_field]);
    rewritten[k_address] = with_prefix_lengths(*values[k_address], ip::parse_interface);
    rewritten[k_allowedips] = with_prefix_lengths(*values[k_allowedips], ip::parse_network);
    check_endpoint(*values[k_endpoint]);
    for (std::size_t numeric : {k_mtu, k_listenport, k_persistentkeepalive})
        if (values[numeric]) check_digits(*values[numeric]);
    if (values[k_dns])
        for_each_item(*values[k_dns], [](std::string_view item) { ip::parse_address(item); });

    std::string canonical;
    canonical.reserve(text.size() + text.size() / 8 + 16);
    for (const Line& line : lines) {
        if (!line.index) {
            canonical.append(line.key_or_header);
        } else {
            // A key spelled with characters that only fold to ASCII (a KELVIN SIGN for K) is
            // refused by the engines' parsers: it is written in its own spelling instead.
            canonical.append(is_ascii(line.key_or_header) ? line.key_or_header
                                                          : keys[*line.index].spelling);
            canonical.append(" = ");
            const auto& value = rewritten[*line.index];
            canonical.append(value ? std::string_view(*value) : line.value);
        }
        canonical.push_back('\n');
    }
    // Blanks around "=" may make the canonical text longer than what was given: it must still be
    // a text that validates, or every later save of it would fail.
    if (canonical.size() > max_profile_bytes) fail("Слишком большой профиль");

    bool amnezia = false;
    for (std::size_t i = 0; i < keys.size(); ++i) amnezia = amnezia || (keys[i].amnezia && values[i]);

    std::string profile_id = "quolt" + crypto::sha256_hex(canonical).substr(0, 8);
    return TunnelProfile{std::move(canonical), amnezia ? "awg" : "wg", std::move(profile_id)};
}

std::tuple<std::string, std::string, std::string> validate_fields(std::string_view text) {
    TunnelProfile profile = validate(text);
    return {std::move(profile.canonical_text), std::move(profile.protocol), std::move(profile.profile_id)};
}

}  // namespace quolt::profiles
