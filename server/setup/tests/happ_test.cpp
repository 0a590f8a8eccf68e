/*
 * Checks the setup of the Happ ingress on the entry server, from its helpers up to the whole
 * stage. The first tests call the helpers directly: the unit text, the shell port test, the host
 * name rule, and the making and reading of settings. The HappStage tests run configure_happ
 * against a FakeServer, which answers scripted commands, keeps uploaded files in memory and writes
 * its calls to a journal. The order in that journal matters, because the settings must be in place
 * before the installer reads them. Later tests change a reply or a stored file and check what is
 * kept, replaced or refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <variant>

#include "fake_server.hpp"
#include "fixture.hpp"
#include "quolt/base64.hpp"
#include "quolt/crypto.hpp"
#include "quolt/errors.hpp"
#include "quolt/files.hpp"
#include "quolt/json.hpp"
#include "quolt/setup/happ.hpp"
#include "quolt/setup/service.hpp"
#include "stage_fixture.hpp"

namespace quolt::setup::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Journal lines and lookups in the fake server's files both use these paths, so they must match
// the stage's own spelling byte for byte.
const std::string kSettings = "/etc/rer-azezodo/happ/settings.json";
const std::string kInstaller = "/usr/local/sbin/quolt-install-happ";
const std::string kSocksRouting = "/usr/local/sbin/rer-azezodo-ssh-socks-routing";
const std::string kUnit = "/etc/systemd/system/quolt-happ.service";
// The one info message of a completed run; a run that fails at the installer sends none.
const std::string kDone =
    "Happ ingress configured; create individual VLESS profiles in the application";

// URL-safe Base64 without padding back to raw bytes, through the strict standard decoder.
std::string decode_url(std::string text) {
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    // Padding fills the text up to a multiple of four: the 43 characters of a 32-byte key get (4 -
    // 3) % 4 = 1 sign. The outer % 4 keeps a text of 44 characters from getting four.
    text.append((4 - text.size() % 4) % 4, '=');
    return base64::decode(text);
}

TEST(HappFiles, UnitGoldenBytesThatSystemdAccepts) {
    EXPECT_EQ(happ::ingress_unit(), golden("quolt-happ.service"));
    // The comparison is with an empty string, so a complaint about the unit appears in the failure
    // message itself.
    EXPECT_EQ(systemd_verify({{"quolt-happ.service", happ::ingress_unit()},
                              {"rer-azezodo-routing.service", stand_in_unit()}},
                             {"/usr/local/libexec/quolt-xray/xray"}, {"quolt-happ.service"}),
              "");
}

// The port test in a network namespace of the test's own, against real listeners: only a TCP
// socket that listens on exactly that port counts.
TEST(HappFiles, PortTestSeesOnlyTcpListenersOnThatPort) {
    // The sockets stay open in this process while the commands run, because its variables hold
    // them. 2443 listens on the IPv6 wildcard, 24430 begins with the same digits, 8443 is bound
    // but never listens, and 9443 is UDP. The exit status of each command is printed on its own
    // line.
    const std::string probe = R"(
import socket, subprocess, sys
listening = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
listening.bind(("::", 2443))
listening.listen()
longer = socket.socket()
longer.bind(("0.0.0.0", 24430))
longer.listen()
bound_only = socket.socket()
bound_only.bind(("0.0.0.0", 8443))
datagrams = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
datagrams.bind(("0.0.0.0", 9443))
for command in sys.argv[1:]:
    print(subprocess.run(["sh", "-c", command]).returncode)
)";
    // The new namespace starts without the host's listeners, so a service already on one of these
    // ports can't change the result.
    std::vector<std::string> argv = {"unshare", "--net", "python3", "-c", probe};
    // 244 is a prefix of both listening ports, so a test that matched the port as text without its
    // end would report it as taken.
    for (int port : {2443, 243, 244, 24430, 8443, 9443}) {
        argv.push_back(happ::port_test_command(port));
    }
    const auto result = test_support::run_program(argv);
    EXPECT_EQ(result.status, 0) << result.output;
    // One status per port in the order of the loop: 0 means a listener was found, so 2443 and
    // 24430 give 0 and the other four give 1.
    EXPECT_EQ(result.output, "0\n1\n1\n0\n1\n1\n");
}

TEST(HappSettings, HostNames) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The last label decides many cases: it needs at least two ASCII letters, so example.c,
    // example.c0m and example.com1 fail, and so does a trailing dot. The null-byte case is built
    // with an explicit length of 12 = 7 + 1 + 4; without it the string would end at the null byte,
    // and the test would only see a name without a dot.
    const std::vector<Case> cases = {
        {"www.microsoft.com", true},
        {"a.io", true},
        {"Example-Site.ORG", true},
        {"1.2.3.example.net", true},
        {"..co", true},
        {"xn--80ak6aa92e.com", true},
        {"localhost", false},
        {"", false},
        {".com", false},
        {"example.c", false},
        {"example.c0m", false},
        {"example.com1", false},
        {"example.com.", false},
        {"exa mple.com", false},
        {"example.com/x", false},
        {"example_site.com", false},
        {"пример.рф", false},
        {"example.com\n", false},
        {std::string("example\0.com", 12), false},
    };
    for (const auto& c : cases) EXPECT_EQ(happ::valid_host_name(c.name), c.valid) << c.name;
}

TEST(HappSettings, NewSettingsAndTheirFile) {
    const happ::Settings settings = happ::new_settings("192.0.0.9", 8443, "www.example.com");
    // 32 bytes are 256 bits, and at 6 bits a character they take 43 characters without padding.
    const std::string url_key = "[A-Za-z0-9_-]{43}";
    EXPECT_THAT(settings.private_key, MatchesRegex(url_key));
    EXPECT_THAT(settings.public_key, MatchesRegex(url_key));
    EXPECT_THAT(settings.short_id, MatchesRegex("[0-9a-f]{16}"));
    // Deriving the public key again from the private one shows that the two belong together, which
    // the patterns above can't show.
    EXPECT_EQ(base64::encode_url(crypto::x25519_public_key(decode_url(settings.private_key))),
              settings.public_key);
    // The file text is fixed down to key order and spaces, so this compares the string itself and
    // not the parsed JSON.
    EXPECT_EQ(happ::settings_json(settings),
              R"({"endpoint": "192.0.0.9", "port": 8443, "sni": "www.example.com", "private": ")" +
                  settings.private_key + R"(", "public": ")" + settings.public_key +
                  R"(", "short_id": ")" + settings.short_id + R"("})");

    // The same arguments must still give new secrets, so neither the private key nor the short id
    // may follow from endpoint, port and host name alone.
    const happ::Settings other = happ::new_settings("192.0.0.9", 8443, "www.example.com");
    EXPECT_NE(other.private_key, settings.private_key);
    EXPECT_NE(other.short_id, settings.short_id);
}

// Bad input comes in two kinds: text that isn't JSON throws ValidationError, while valid JSON with
// a missing or unusable field leaves the optional for that field empty.
TEST(HappSettings, ReadStored) {
    using Stored = std::pair<std::optional<int>, std::optional<std::string>>;
    struct Case {
        std::string text;
        std::variant<Stored, std::string> expected;  // port and host name, or the message
    };
    // Its 43 characters fix the column in two of the messages below: 27 characters come before the
    // key, so the first position after it is column 71.
    const std::string key = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY";
    // A port counts only as a JSON integer from 1 to 65535; a string, 2443.0, 0, a negative number
    // and 65536 leave it empty. 18446744073709553059 is 2^64 + 1443, which would look like the
    // valid port 1443 if it wrapped at 64 bits. Of two equal keys the last one wins, and key names
    // are case-sensitive.
    const std::vector<Case> cases = {
        {R"({"endpoint": "192.0.0.9", "port": 2443, "sni": "www.example.com", "private": ")" + key +
             R"("})",
         Stored{2443, "www.example.com"}},
        {R"({"sni": "a.io", "port": 65535})", Stored{65535, "a.io"}},
        {R"({"port": 1, "port": 2})", Stored{2, std::nullopt}},
        {R"({"sni": "a.io"})", Stored{std::nullopt, "a.io"}},
        {R"({"port": "2443", "sni": 7})", Stored{}},
        {R"({"port": 2443.0})", Stored{}},
        {R"({"port": 0})", Stored{}},
        {R"({"port": -2443})", Stored{}},
        {R"({"port": 65536})", Stored{}},
        {R"({"port": 18446744073709551615})", Stored{}},
        {R"({"port": 18446744073709553059})", Stored{}},
        {R"({"Port": 2443, "SNI": "a.io"})", Stored{}},
        {R"([2443, "a.io"])", Stored{}},
        {"null", Stored{}},
        {"{\"port\": 2443",
         "Invalid JSON at line 1, column 14: unexpected end of input; expected '}'"},
        // A cut file: the parser's message names where, never the bytes it read there.
        {R"({"port": 2443, "private": ")" + key,
         "Invalid JSON at line 1, column 71: invalid string: missing closing quote"},
        {"{\"port\": 2443, \"private\": \"" + key + "\x01\"}",
         "Invalid JSON at line 1, column 71: invalid string: control character U+0001 (SOH) must "
         "be escaped to \\u0001"},
        {"\xEF\xBB\xBF{}", "Unexpected byte-order mark at the start of the JSON text"},
    };
    for (const auto& c : cases) {
        // The type held by the variant picks the check: a Stored means the text must be read, a
        // string means it must fail with exactly that message.
        if (const auto* stored = std::get_if<Stored>(&c.expected)) {
            const happ::StoredIngress read = happ::read_stored(c.text);
            EXPECT_EQ(read.port, stored->first) << c.text;
            EXPECT_EQ(read.sni, stored->second) << c.text;
        } else {
            try {
                happ::read_stored(c.text);
                // ADD_FAILURE records the miss without leaving the function, so the remaining
                // cases still run.
                ADD_FAILURE() << c.text << ": no failure";
            } catch (const ValidationError& failure) {
                EXPECT_EQ(failure.what(), std::get<std::string>(c.expected));
            }
        }
    }
}

// Runs the stage on a fake entry server where port 8443 is free. A test that needs another
// situation overrides a reply or places a file before it calls configure_happ.
class HappStage : public ::testing::Test {
  protected:
    HappStage() {
        entry.journal = &journal;
        // Status 1 is what grep -q gives when it finds no line, so nothing listens on the port.
        entry.reply_exact("ss -H -ltn sport = :8443 | grep -q .", {1, ""});
    }

    // First installation and repeat share these steps, since the repeat keeps only the settings
    // file and uploads the scripts and the unit again. The order carries dependencies: the account
    // is there before chown names its group, the installer is uploaded before python3 runs it, and
    // the unit before daemon-reload. The wait for the port comes last, after the restart.
    std::vector<std::string> steps_after_settings() const {
        return {
            "Entry: check id -u quoltpxy >/dev/null 2>&1 || useradd --system --no-create-home "
            "--shell /usr/sbin/nologin quoltpxy",
            "Entry: check chown root:quoltpxy /etc/rer-azezodo/happ; chmod 0711 /etc/rer-azezodo",
            "Entry: put " + kInstaller + " 0700",
            "Entry: check python3 " + kInstaller,
            "Entry: put " + kSocksRouting + " 0750",
            "Entry: put " + kUnit + " 0644",
            "Entry: check if command -v ufw >/dev/null && ufw status | grep -q \"Status: active\"; "
            "then ufw allow 8443/tcp; fi",
            "Entry: check systemctl daemon-reload && systemctl restart rer-azezodo-routing && "
            "systemctl enable quolt-happ && systemctl restart quolt-happ",
            "Entry: run " + serving_command("quolt-happ", 8443),
        };
    }

    // Nothing but reads reached the server.
    void expect_nothing_written(const FakeServer& server) const {
        // The condition names what is allowed, so a new kind of call fails here until it is added:
        // only existence checks, reads and the ss port test pass.
        for (const Call& call : server.calls()) {
            EXPECT_TRUE(call.kind == Call::Kind::exists || call.kind == Call::Kind::read ||
                        (call.kind == Call::Kind::run && call.target.starts_with("ss ")))
                << call;
        }
    }

    RecordingConsole console;
    // Members are built in the order of declaration, so console must stay above the context that
    // is given it.
    Context context{console, staged_resources()};
    // The name prefixes the journal lines, and the address becomes the endpoint in the settings.
    FakeServer entry{"Entry", "192.0.0.9"};
    std::vector<std::string> journal;
};

TEST_F(HappStage, FirstInstallation) {
    configure_happ(context, entry, 8443, "www.example.com");
    // A missing settings file leads to the port test, and only then are the folders made and new
    // settings written. Mode 0600 lets only the owner read the private key in them.
    std::vector<std::string> expected = {
        "Entry: exists " + kSettings,
        "Entry: run ss -H -ltn sport = :8443 | grep -q .",
        "Entry: check install -d -m 0755 /etc/rer-azezodo; install -d -m 0750 "
        "/etc/rer-azezodo/happ",
        "Entry: put " + kSettings + " 0600",
    };
    const auto rest = steps_after_settings();
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_THAT(journal, ElementsAreArray(expected));

    const FakeFile& settings = entry.files.at(kSettings);
    EXPECT_EQ(settings.mode, 0600u);
    const json::Json stored = json::parse(settings.bytes);
    EXPECT_EQ(stored.at("endpoint"), "192.0.0.9");
    EXPECT_EQ(stored.at("port"), 8443);
    EXPECT_EQ(stored.at("sni"), "www.example.com");
    const std::string private_key = stored.at("private");
    EXPECT_EQ(base64::encode_url(crypto::x25519_public_key(decode_url(private_key))),
              stored.at("public"));
    // Writing the parsed fields out again must give the same bytes, so the file holds nothing
    // beyond these six values and keeps the format of settings_json.
    EXPECT_EQ(settings.bytes,
              happ::settings_json({"192.0.0.9", 8443, "www.example.com", private_key,
                                   stored.at("public"), stored.at("short_id")}));

    EXPECT_EQ(entry.files.at(kInstaller).bytes,
              files::read(staged_resources() / "server" / "install-happ.py"));
    EXPECT_EQ(entry.files.at(kSocksRouting).bytes,
              files::read(staged_resources() / "server" / "awg-ssh-socks-routing.sh"));
    EXPECT_EQ(entry.files.at(kUnit).bytes, golden("quolt-happ.service"));
    // An upload has a path as its target, so the first target that starts with python3 is the
    // installer run itself.
    const auto installer =
        std::find_if(entry.calls().begin(), entry.calls().end(),
                     [](const Call& call) { return call.target.starts_with("python3"); });
    EXPECT_TRUE(installer->options.display);
    EXPECT_EQ(console.events, (std::vector<Event>{{"info", kDone}}));
    // The private key may travel only as file content; in a command line it would be visible in
    // the server's process list.
    for (const auto& line : journal) EXPECT_THAT(line, Not(HasSubstr(private_key)));
}

// The installer that the stage uploads builds the Xray configuration from the settings the stage
// wrote: run as it is staged, over a root folder of the test's own.
TEST_F(HappStage, InstallerTakesTheWrittenSettings) {
    configure_happ(context, entry, 8443, "www.example.com");
    test_support::TempDir root;
    const auto folder = root.path() / "etc" / "rer-azezodo" / "happ";
    std::filesystem::create_directories(folder);
    // The file goes to the same relative path under the temporary root, where the installer reads
    // it and writes config.json next to it.
    files::write_atomic(folder / "settings.json", entry.files.at(kSettings).bytes, 0600);
    // --root redirects the paths to the temporary folder. The account is root because it exists
    // here, whereas quoltpxy is created by the stage's useradd on a server.
    const auto result = test_support::run_program(
        {"python3", (staged_resources() / "server" / "install-happ.py").string(), "--config-only",
         "--root", root.path().string(), "--account", "root"});
    // Ends the test on failure, since the lines below need the config.json that a successful run
    // writes.
    ASSERT_EQ(result.status, 0) << result.output;
    const json::Json settings = json::parse(entry.files.at(kSettings).bytes);
    const json::Json inbound =
        json::parse(files::read(folder / "config.json")).at("inbounds").at(0);
    EXPECT_EQ(inbound.at("port"), 8443);
    const json::Json& reality = inbound.at("streamSettings").at("realitySettings");
    // The single host name, like the short id below, must arrive as a list of one element.
    EXPECT_EQ(reality.at("serverNames"), json::Json::array({"www.example.com"}));
    EXPECT_EQ(reality.at("privateKey"), settings.at("private"));
    EXPECT_EQ(reality.at("shortIds"), json::Json::array({settings.at("short_id")}));
}

// The repeat also restarts the ingress, whose configuration the installer has just rewritten, and
// waits for it to serve again.
TEST_F(HappStage, RepeatKeepsTheSettingsAndSkipsThePortTest) {
    configure_happ(context, entry, 8443, "www.example.com");
    const std::string first = entry.files.at(kSettings).bytes;
    // Leaves only the second run's steps to compare.
    journal.clear();
    // The running ingress now holds the port.
    entry.reply_exact("ss -H -ltn sport = :8443 | grep -q .", {0, ""});
    configure_happ(context, entry, 8443, "www.example.com");
    // With stored settings the stage reads and compares them instead of testing the port. A port
    // test here would get status 0, and the run would be refused as occupied.
    std::vector<std::string> expected = {"Entry: exists " + kSettings, "Entry: read " + kSettings};
    const auto rest = steps_after_settings();
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_THAT(journal, ElementsAreArray(expected));
    // Equal bytes show that the keys and the short id were not generated again.
    EXPECT_EQ(entry.files.at(kSettings).bytes, first);
    EXPECT_EQ(console.of("info").size(), 2u);
}

// An empty settings file is what an interrupted upload may leave: it counts as none.
TEST_F(HappStage, EmptySettingsFileIsReplaced) {
    entry.files[kSettings] = {"", 0600};
    configure_happ(context, entry, 8443, "www.example.com");
    // Entry 1 is the port test, where a file with content would be read, so the stage took the
    // path of a first installation.
    EXPECT_EQ(journal.at(1), "Entry: run ss -H -ltn sport = :8443 | grep -q .");
    EXPECT_EQ(happ::read_stored(entry.files.at(kSettings).bytes).port, 8443);
}

TEST_F(HappStage, RefusalsBeforeAnythingIsWritten) {
    struct Case {
        std::string name;
        // No value means that the server has no settings file.
        std::optional<std::string> stored;
        std::string sni = "www.example.com";
        bool occupied = false;
        std::string message;
        // Tells which exception the case expects: ValidationError when true, Refusal when false.
        bool validation = false;
    };
    const std::string different =
        "Happ already exists with different settings; profiles must be migrated explicitly";
    // A stored port or host name that is absent counts as different from the requested one, so a
    // partial file is refused and not completed. In the last case the text without its closing
    // brace has 39 characters, so the message names column 40.
    const std::vector<Case> cases = {
        {"host name without a dot", std::nullopt, "localhost", false, "Invalid Reality hostname",
         true},
        {"host name with a slash", std::nullopt, "example.com/x", false, "Invalid Reality hostname",
         true},
        {"port in use", std::nullopt, "www.example.com", true,
         "Selected Happ TCP port is occupied"},
        {"another port", R"({"port": 2443, "sni": "www.example.com"})", "www.example.com", false,
         different},
        {"another host name", R"({"port": 8443, "sni": "www.example.org"})", "www.example.com",
         false, different},
        {"no port", R"({"sni": "www.example.com"})", "www.example.com", false, different},
        {"no host name", R"({"port": 8443})", "www.example.com", false, different},
        {"not JSON", R"({"port": 8443, "sni": "www.example.com")", "www.example.com", false,
         "Invalid JSON at line 1, column 40: unexpected end of input; expected '}'", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case keeps the calls and files of one case out of the next.
        FakeServer server("Entry", "192.0.0.9");
        if (c.stored) server.files[kSettings] = {*c.stored, 0600};
        server.reply_exact("ss -H -ltn sport = :8443 | grep -q .", {c.occupied ? 0 : 1, ""});
        try {
            configure_happ(context, server, 8443, c.sni);
            ADD_FAILURE() << "no failure";
        } catch (const Refusal& failure) {
            // This handler comes first, so a ValidationError that was also a Refusal would land
            // here and fail the check.
            EXPECT_FALSE(c.validation);
            EXPECT_EQ(failure.what(), c.message);
        } catch (const ValidationError& failure) {
            EXPECT_TRUE(c.validation);
            EXPECT_EQ(failure.what(), c.message);
        }
        expect_nothing_written(server);
        // Only the two bad host names differ from the default, and they are refused before the
        // first call to the server, so even the reads are absent.
        if (c.sni != "www.example.com") {
            EXPECT_TRUE(server.calls().empty());
        }
        if (c.stored) {
            // A refusal leaves the stored file as it was, even when it isn't valid JSON.
            EXPECT_EQ(server.files.at(kSettings).bytes, *c.stored);
        }
    }
}

// A failing installer stops the stage; the settings stay, and the repeat goes on with them.
TEST_F(HappStage, FailedInstallerLeavesTheSettingsForTheRepeat) {
    // The trailing 1 limits this reply to one use, so the repeat below finds an installer that
    // succeeds.
    entry.reply_exact("python3 " + kInstaller, {1, "quolt-install-happ: download failed"}, 1);
    try {
        configure_happ(context, entry, 8443, "www.example.com");
        ADD_FAILURE() << "no failure";
    } catch (const Refusal& failure) {
        // The refusal carries the server name, the status and the command, followed by the
        // installer's own output.
        EXPECT_STREQ(failure.what(),
                     "Entry: command failed (exit=1): python3 /usr/local/sbin/quolt-install-happ\n"
                     "quolt-install-happ: download failed");
    }
    // With the installer as the last step, the unit was neither uploaded nor started.
    EXPECT_EQ(journal.back(), "Entry: check python3 " + kInstaller);
    EXPECT_FALSE(entry.files.contains(kUnit));
    const std::string settings = entry.files.at(kSettings).bytes;

    // The repeat finds the settings of the failed run, keeps their keys and goes on to the unit.
    configure_happ(context, entry, 8443, "www.example.com");
    EXPECT_EQ(entry.files.at(kSettings).bytes, settings);
    EXPECT_EQ(entry.files.at(kUnit).bytes, golden("quolt-happ.service"));
    // Two runs but one message: only the run that reached the end reports it.
    EXPECT_EQ(console.of("info").size(), 1u);
}

}  // namespace
}  // namespace quolt::setup::testing
