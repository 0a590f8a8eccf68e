// The system helper re-validates every profile as root with its own copy of the rules: it must
// accept exactly what the desktop's validator accepts, derive the same canonical text and id, and
// refuse with the same messages where the messages are ours.
#include <gtest/gtest.h>

#include <cstdio>
#include <quolt/errors.hpp>
#include <quolt/json.hpp>
#include <quolt/profiles.hpp>
#include <set>
#include <string>
#include <vector>

#include "desktop_fixture.hpp"

namespace {

using namespace quolt::desktop_testing;
using Json = nlohmann::ordered_json;

// Runs the helper's validator on every text; each result is [canonical, protocol, id] or
// {"error": message}.
Json python_results(const std::vector<std::string>& texts) {
    // Holds the input, the script and the output. It has to live until the result has been parsed
    // on the last line.
    TempDir temp;
    const auto input = temp.path() / "texts.json";
    // With everything beyond ASCII escaped, the file is plain ASCII, and the unusual characters of
    // the cases reach Python through the JSON decoder.
    write_file(input, quolt::json::compact(Json(texts), quolt::json::NonAscii::escape));
    // The helper is loaded from its path under the module name "h", so code that it guards with
    // `__main__` does not run. Only `Refused` becomes an error entry; any other exception ends the
    // script with a non-zero status and fails the test. Results are appended in the order of the
    // texts, which is what lets the test compare by index.
    const std::string program =
        "import importlib.util, json, sys\n"
        "spec = importlib.util.spec_from_file_location('h', sys.argv[1])\n"
        "h = importlib.util.module_from_spec(spec); spec.loader.exec_module(h)\n"
        "out = []\n"
        "for text in json.load(open(sys.argv[2], encoding='utf-8')):\n"
        "    try: out.append(list(h.validate(text)))\n"
        "    except h.Refused as e: out.append({'error': str(e)})\n"
        "json.dump(out, open(sys.argv[3], 'w', encoding='utf-8'))\n";
    write_file(temp.path() / "run.py", program);
    // All texts go through one interpreter run. `-B` keeps Python from writing bytecode files
    // beside the helper. The paths stand in single quotes for the shell, so none of them may
    // contain one.
    const std::string command = "/usr/bin/python3 -B '" + (temp.path() / "run.py").string() +
                                "' '" QUOLT_LINUX_HELPER "' '" + input.string() + "' '" +
                                (temp.path() / "out.json").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return Json::parse(read_file(temp.path() / "out.json"));
}

// Tells whether the wording of a refusal has to match on both sides. For any other message it is
// enough that both refuse.
bool own_message(const std::string& message) {
    static const std::set<std::string> fixed = {"Слишком большой профиль",
                                                "Неизвестная секция",
                                                "Неверный формат профиля",
                                                "Пустое или повторное поле",
                                                "Управляющий символ в профиле",
                                                "Нужен один Interface и один Peer",
                                                "В профиле отсутствуют обязательные поля",
                                                "Неверный ключ",
                                                "Неверный Endpoint",
                                                "Неверный порт",
                                                "Неверное числовое поле"};
    // This message goes on with the refused key, so only its beginning is fixed.
    return fixed.count(message) || message.starts_with("Недопустимая директива: ");
}

TEST(HelperValidator, AgreesWithTheDesktopsValidator) {
    const std::string wg = profile_text(1);
    // Returns the valid profile with the first occurrence of `from` replaced.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = wg;
        const auto at = text.find(from);
        // Without this, a change in the profile template would turn a case into the unmodified
        // profile, and the case would still pass while testing nothing.
        if (at == std::string::npos) throw std::logic_error("no " + from);
        return text.replace(at, from.size(), to);
    };
    // These three must match lines of the generated profile exactly, as `with` searches for them
    // literally. Appending to one adds a directive to its section: after the address for
    // Interface, after the endpoint for Peer.
    const std::string address = "Address = 10.8.0.3/32, fd00::3/128";
    const std::string allowed = "AllowedIPs = 0.0.0.0/0, ::/0";
    const std::string endpoint = "Endpoint = vpn.example.com:51820";
    // Most entries change one detail of a valid profile, so a disagreement points at a single
    // rule. In the key-bits case, the last character before "=" of a 32-byte key in base64 carries
    // only four bits of the key; two spellings can therefore mean the same key and must give the
    // same canonical text and id. The two texts padded with "#" are exactly 32768 bytes and one
    // byte more. The two with I1 are 32767 and 32761 bytes long as written, so only the growth in
    // the canonical form can take them over the limit.
    std::vector<std::string> texts = {
        wg,
        profile_text(2, true),
        "\xEF\xBB\xBF\xEF\xBB\xBF" + wg,
        // Line separators and white space beyond ASCII.
        with("\r\nAddress", "\xC2\x85\xC2\xA0 Address"),
        with("\r\n\r\n[Peer]", "\xE2\x80\xA8\x0B\x0C\x1C[Peer]\xE3\x80\x80"),
        // Keys compare in full Unicode lower case: a Kelvin sign is a k, a dotted I is not an i.
        with("PrivateKey",
             "Private\xE2\x84\xAA"
             "ey"),
        with("PrivateKey", "Pr\xC4\xB0vateKey"),
        with("PrivateKey", "privatekey"),
        with(address, address + "\r\nMTU = \xD9\xA1\xD9\xA4\xD9\xA2\xD9\xA0"),  // Arabic-Indic
        with(address, address + "\r\nMTU = \xC2\xB9\xC2\xB2"),                  // superscripts
        with(address, address + "\r\nMTU = \xC2\xBD"),                          // a fraction
        with(address, address + "\r\nListenPort = 51820\r\nDNS = 1.1.1.1, 2606:4700::1111"),
        with(address, address + "\r\nDNS = dns.example"),
        with(address, address + "\r\nPostUp = iptables -F"),
        with(address, address + "\r\nTable = off"),
        with(address, address + "\r\naddress = 10.0.0.9/32"),
        with(endpoint, endpoint + "\r\nJc = 4"),
        with(endpoint, endpoint + "\r\nPersistentKeepalive = 25 # every 25 s"),
        with(endpoint, endpoint + "\r\nPresharedKey = " + key('C')),
        with(endpoint, endpoint + "\r\nPresharedKey = " + std::string(44, 'C')),
        with(endpoint, endpoint + "\r\nPresharedKey = " + key('C').substr(0, 40) + "=AAA"),
        with(endpoint, endpoint + "\r\nPresharedKey = CCCC CCCC"),
        with(address, "Address = 10.8.1.2/24"),
        with(address, "Address = 10.8.1.2/255.255.0.0, 10.9.0.1/0.0.0.255"),
        with(address, "Address = 10.8.1.2/255.0.255.0"),
        with(address, "Address = fe80::1%eth0/64, ::ffff:10.1.2.3/128"),
        with(address, address + "\r\nDNS = fe80::1%wg-0.home_1"),
        with(address, address + "\r\nDNS = fe80::1%a b"),
        with(address, address + "\r\nDNS = fe80::1%abcdefghijklmnop"),
        with(address, "Address = fe80::1%\xC3\xA9/64"),
        // The refused key is shown short and printable.
        with(address, address + "\r\nPost\xE2\x80\xAEUp\xC2\x9B = x"),
        with(address, address + "\r\n" + std::string(100, 'K') + " = x"),
        // Written as the engines take them: spelling, key bits, prefix lengths.
        with("PublicKey", "Public\u212Aey"),
        with(endpoint, endpoint + "\r\n\u212Aeepalivetimeout = 3"),
        with(endpoint, endpoint + "\r\nPresharedKey = " + key('C').substr(0, 42) + "D="),
        with(allowed, "AllowedIPs = 10.8.0.0/0.0.0.255 ,::/0,  10.0.0.0/255.0.0.0"),
        with(allowed, "AllowedIPs = 10.8.0.0/024,::/0"),
        with(address, "Address = 10.8.0.01/32"),
        with(address, "Address = 10.8.0.1/33"),
        with(address, "Address = 1::2::3"),
        with(address, "Address = 10.8.0.1/32,"),
        with(allowed, "AllowedIPs = 10.8.0.0/24, 10.9.0.0/255.255.0.0"),
        with(allowed, "AllowedIPs = 10.8.1.2/24"),
        with(allowed, "AllowedIPs = 10.8.1.2"),
        with(endpoint, "Endpoint = [2001:db8::1]:51820"),
        with(endpoint, "Endpoint = 2001:db8::1:51820"),
        with(endpoint, "Endpoint = vpn_x.example.com:51820"),
        with(endpoint, "Endpoint = vpn.example.com:0"),
        with(endpoint, "Endpoint = vpn.example.com:65536"),
        with(endpoint, "Endpoint = vpn.example.com:123456"),
        with(endpoint, "Endpoint = vpn.example.com:51820\t"),
        with(endpoint, "Endpoint = vpn.exa\tmple.com:51820"),
        with(endpoint, ""),
        with("[Peer]", "[ Peer ]"),
        with("[Peer]", "[Peer] # server"),
        wg + "[Peer]\r\n",
        "[Peer]\n" + wg,
        "",
        "PrivateKey = x\n" + wg,
        with(address, "Address"),
        with(address, "DNS = "),
        wg + std::string(32768 - wg.size(), '#'),
        wg + std::string(32769 - wg.size(), '#'),
        // Within the limit, but not its canonical text once blanks go around "=".
        with(address, address + "\r\nI1=" + std::string(32768 - wg.size() - 6, 'a')),
        with(address, address + "\r\nI1=" + std::string(32768 - wg.size() - 12, 'a')),
    };
    const Json python = python_results(texts);
    // A missing result would shift or end the pairing by index, so nothing is compared then.
    ASSERT_EQ(python.size(), texts.size());
    int accepted = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The trace carries the helper's answer, so a failure shows both sides without another
        // run.
        SCOPED_TRACE("case " + std::to_string(i) + ": " + python[i].dump());
        try {
            const auto profile = quolt::profiles::validate(texts[i]);
            ++accepted;
            // The helper's refusals are objects and its acceptances arrays, so this one comparison
            // also fails when only the helper refused the text.
            EXPECT_EQ(python[i],
                      Json::array({profile.canonical_text, profile.protocol, profile.profile_id}));
        } catch (const quolt::ValidationError& refused) {
            // The opposite disagreement: the desktop refused but the helper accepted. It has to
            // stop the test here, because looking up "error" in an array would throw.
            ASSERT_TRUE(python[i].is_object());
            if (own_message(refused.what())) {
                EXPECT_EQ(python[i]["error"], refused.what());
            }
        }
    }
    // If both sides refused everything, each case above would agree; this makes sure that
    // canonical texts and ids were really compared.
    EXPECT_GT(accepted, 10);  // the table holds both kinds
}

}  // namespace
