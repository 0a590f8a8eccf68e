/*
 * Checks how a WireGuard ingress is set up on an entry server: first the helpers that work on
 * text, for the interface file, the settings record, the subnet and the port, then
 * configure_wireguard as a whole. The stage runs against a FakeServer that answers commands with
 * scripted replies, keeps files in a map and logs its calls, so the tests compare the transcript,
 * the files left behind and the exception text. Two remote files carry state between runs: the
 * record marks a finished setup and holds its settings, while a wg0.conf without a record is
 * refused. The last test hands the written file to the real wg-quick.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include "fake_server.hpp"
#include "fixture.hpp"
#include "quolt/base64.hpp"
#include "quolt/errors.hpp"
#include "quolt/files.hpp"
#include "quolt/setup/awg_conf.hpp"
#include "quolt/setup/routing.hpp"
#include "quolt/setup/wireguard.hpp"
#include "quolt/test_support/process.hpp"
#include "quolt/test_support/temp_dir.hpp"
#include "stage_fixture.hpp"

namespace quolt::setup::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kRecord = "/etc/rer-azezodo/wg-ingress.json";
const std::string kWg0 = "/etc/wireguard/wg0.conf";
// A well-formed key: 44 Base64 characters with one padding sign, which is 32 bytes. The golden
// wg0.conf contains the same key, so both must change together.
const std::string kGoldenKey = "UXVvbHRWUE4gd2cwIGdvbGRlbi1maWxlIGtleSAwMSE=";
const std::string kEntryAwgConf =
    "[Interface]\nPrivateKey = c2RmyzTlUERyxGYakRGxe0O9QIWwvtG3vPBynNOszEMu\n"
    "Address = 172.16.17.1/24\nListenPort = 51820\n";
// Used both as an expected step and as the command that is made to fail, so it must match the
// stage's text exactly.
const std::string kEnable = "systemctl daemon-reload && systemctl enable --now wg-quick@wg0";

TEST(WgIngressFiles, GoldenInterfaceFileAndRecord) {
    EXPECT_EQ(wg_ingress::interface_file(kGoldenKey, "10.77.0.0/24", 51822), golden("wg0.conf"));
    EXPECT_EQ(wg_ingress::record("10.77.0.0/24", 51822), golden("wg-ingress.json"));
    EXPECT_EQ(wg_ingress::interface_file(kGoldenKey, "192.168.255.0/24", 1),
              "[Interface]\nPrivateKey = " + kGoldenKey +
                  "\nAddress = 192.168.255.1/24\nListenPort = 1\nMTU = 1280\n");
}

TEST(WgIngressReaders, IngressNetwork) {
    struct Case {
        std::string subnet;
        // The alternative held here chooses the check: a string is the expected result, and an
        // exception object gives the type and the text of the expected failure.
        std::variant<std::string, Refusal, ValidationError> expected;  // the canonical text
    };
    const Refusal not_private("WireGuard ingress needs a private /24");
    const std::vector<Case> cases = {
        {"10.77.0.0/24", "10.77.0.0/24"},
        {"172.31.255.0/24", "172.31.255.0/24"},
        {"192.168.0.0/255.255.255.0", "192.168.0.0/24"},
        {"10.77.0.1/24", ValidationError("Host bits set in network \"10.77.0.1/24\"")},
        {"10.77.0.0/33", ValidationError("Invalid prefix length in \"10.77.0.0/33\"")},
        {"10.077.0.0/24", ValidationError("Invalid IP address: \"10.077.0.0/24\"")},
        {"", ValidationError("Invalid IP address: \"\"")},
        {"10.77.0.0/23", not_private},
        {"10.77.0.0/25", not_private},
        {"10.77.0.0", not_private},
        {"100.64.0.0/24", not_private},
        {"172.32.0.0/24", not_private},
        {"172.15.255.0/24", not_private},
        {"192.169.0.0/24", not_private},
        {"8.8.8.0/24", not_private},
        {"fd00::/24", not_private},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subnet);
        if (const auto* canonical = std::get_if<std::string>(&c.expected)) {
            EXPECT_EQ(wg_ingress::ingress_network(c.subnet), *canonical);
        } else if (const auto* refusal = std::get_if<Refusal>(&c.expected)) {
            try {
                wg_ingress::ingress_network(c.subnet);
                ADD_FAILURE() << "no refusal";
            } catch (const Refusal& failure) {
                EXPECT_STREQ(failure.what(), refusal->what());
            }
        } else {
            try {
                wg_ingress::ingress_network(c.subnet);
                ADD_FAILURE() << "no validation failure";
            } catch (const ValidationError& failure) {
                EXPECT_STREQ(failure.what(), std::get<ValidationError>(c.expected).what());
            }
        }
    }
}

TEST(WgIngressReaders, RecordHoldsExactlyTheSettings) {
    struct Case {
        std::string record;
        bool holds;
    };
    // The record is compared as parsed JSON, so key order and blanks do not matter. The values
    // must match exactly: the same subnet written with a netmask does not hold, nor does a port
    // given as a string or as 51822.0. The port 18446744073709551615 is the largest unsigned
    // 64-bit number and must give false, not an exception or a wrapped value. A missing or
    // additional key also gives false.
    const std::vector<Case> cases = {
        {R"({"subnet": "10.77.0.0/24", "port": 51822})", true},
        {R"({"port":51822,"subnet":"10.77.0.0/24"})", true},
        {" {\"subnet\": \"10.77.0.0/24\", \"port\": 51822}\n", true},
        {R"({"subnet": "10.77.0.0/24", "port": 51823})", false},
        {R"({"subnet": "10.78.0.0/24", "port": 51822})", false},
        {R"({"subnet": "10.77.0.0/255.255.255.0", "port": 51822})", false},
        {R"({"subnet": "10.77.0.0/24", "port": "51822"})", false},
        {R"({"subnet": "10.77.0.0/24", "port": 51822.0})", false},
        {R"({"subnet": "10.77.0.0/24", "port": 18446744073709551615})", false},
        {R"({"subnet": "10.77.0.0/24"})", false},
        {R"({"subnet": "10.77.0.0/24", "port": 51822, "key": "x"})", false},
        {R"({"Subnet": "10.77.0.0/24", "port": 51822})", false},
        {R"({"subnet": ["10.77.0.0/24"], "port": 51822})", false},
        {R"(["10.77.0.0/24", 51822])", false},
        {"51822", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wg_ingress::record_holds(c.record, "10.77.0.0/24", 51822), c.holds) << c.record;
    }
    // Text that is not one JSON document throws instead of giving false, so a damaged record is
    // not mistaken for one with other settings. The cases are a cut-off object, a byte order mark,
    // two documents in a row and a blank.
    for (const std::string broken : {"{\"subnet\": ", "\xEF\xBB\xBF{}", "{} {}", " "}) {
        EXPECT_THROW(wg_ingress::record_holds(broken, "10.77.0.0/24", 51822), ValidationError)
            << broken;
    }
}

TEST(WgIngressReaders, AwgListenPort) {
    struct Case {
        std::string line;
        bool listens;
    };
    // The key is matched without regard to case, and blanks, tabs and a carriage return around key
    // and value are ignored. The value is compared as a whole number: 051822 equals 51822, while
    // 5182 and 518220 do not match by a shared beginning. A commented line does not count.
    const std::vector<Case> cases = {
        {"ListenPort = 51822", true},
        {"listenport=51822", true},
        {" \tLISTENPORT\t =  51822 \r", true},
        {"ListenPort = 051822", true},
        {"ListenPort = 51823", false},
        {"ListenPort = 518220", false},
        {"ListenPort = 5182", false},
        {"ListenPort = 51822x", false},
        {"ListenPort = -51822", false},
        {"ListenPort = 51 822", false},
        {"ListenPort =", false},
        {"ListenPorts = 51822", false},
        {"# ListenPort = 51822", false},
        {"Listen Port = 51822", false},
        {"ListenPort : 51822", false},
    };
    for (const auto& c : cases) {
        const std::string conf =
            "[Interface]\nAddress = 172.16.17.1/24\n" + c.line + "\nMTU = 1280\n";
        EXPECT_EQ(wg_ingress::awg_listens_on(conf, 51822), c.listens) << c.line;
    }
    // An earlier ListenPort line with another port must not hide a later one that matches.
    EXPECT_TRUE(wg_ingress::awg_listens_on("ListenPort = 1\nListenPort = 51822", 51822));
    // The byte 0xff cannot occur in UTF-8. The text is rejected even though the matching line
    // comes before it.
    EXPECT_THROW(wg_ingress::awg_listens_on("ListenPort = 51822\n\xff", 51822), ValidationError);
}

// Gives each test an entry server with AmneziaWG already configured and a fixed key as the answer
// to wg genkey, so that the written files can be compared with golden ones.
class WireGuardStage : public ::testing::Test {
  protected:
    WireGuardStage() {
        entry.files[kAwgConf] = {kEntryAwgConf, 0600};
        entry.reply_exact("wg genkey", {0, kGoldenKey + "\n"});
    }

    // What the guard sends to a server that holds `like`'s files.
    std::vector<std::string> guard_steps(const FakeServer& like) {
        // The files are copied to a scratch server, so working out the expected steps adds nothing
        // to the transcript under test. Called after a finished run, the copy already holds the
        // guard's own file, so the comparison also needs the guard to send the same steps on a
        // repeat as on the first run.
        FakeServer server("Entry", "192.0.0.9");
        server.files = like.files;
        configure_guard(context, server);
        return server.transcript();
    }

    // Flattens the groups into one list, since the matchers compare the transcript call by call.
    static std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    }

    // Must stay above context, which is built from it: members are initialised in the order of
    // their declaration.
    RecordingConsole console;
    Context context{console, staged_resources()};
    FakeServer entry{"Entry", "192.0.0.9"};
};

const std::vector<std::string> kInstallPackage = {
    "check apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y "
    "wireguard-tools"};
// The shell's if succeeds when its condition is false, so a server without an active ufw passes
// this step unchanged. The port is opened before the interface is started, and routing is
// restarted last.
const std::vector<std::string> kAfterGuard = {
    "check if command -v ufw >/dev/null && ufw status | grep -q \"Status: active\"; then ufw "
    "allow 51822/udp; fi",
    "check " + kEnable,
    "check systemctl restart rer-azezodo-routing",
};

TEST_F(WireGuardStage, FirstInstallationAndRepeat) {
    configure_wireguard(context, entry, "10.77.0.0/24", 51822);
    // A copy taken now, whose length later marks where the repeat's calls begin.
    const auto first = entry.transcript();
    // The refusals that need only reads come before the package is installed. The interface file
    // is uploaded before the record, so a record is not left on the server without the file it
    // describes having been sent.
    EXPECT_THAT(first, ElementsAreArray(joined({
                           {"read " + std::string(kAwgConf), "exists " + kRecord, "exists " + kWg0},
                           kInstallPackage,
                           {"check wg genkey", "check install -d -m 0700 /etc/wireguard",
                            "put " + kWg0 + " 0600", "put " + kRecord + " 0600"},
                           guard_steps(entry),
                           kAfterGuard,
                       })));
    EXPECT_EQ(entry.files.at(kWg0).bytes, golden("wg0.conf"));
    EXPECT_EQ(entry.files.at(kRecord).bytes, golden("wg-ingress.json"));
    EXPECT_EQ(entry.files.at(kWg0).mode, 0600u);
    EXPECT_EQ(entry.files.at(kRecord).mode, 0600u);
    // The guard has to be in place before wg-quick@wg0 is enabled, which is why its steps come
    // ahead of the enable command.
    EXPECT_TRUE(
        entry.files.contains("/etc/systemd/system/wg-quick@wg0.service.d/cascade-guard.conf"));
    EXPECT_EQ(console.events,
              (std::vector<Event>{
                  {"info", "WireGuard ingress ready on UDP 51822, subnet 10.77.0.0/24"}}));

    // The repeat makes no key and leaves both files as they are, even when awg0 now listens on
    // the same port.
    entry.files[kAwgConf].bytes += "ListenPort = 51822\n";
    configure_wireguard(context, entry, "10.77.0.0/24", 51822);
    const auto all = entry.transcript();
    const std::vector<std::string> repeat(all.begin() + static_cast<std::ptrdiff_t>(first.size()),
                                          all.end());
    // With a record present the stage does not look for wg0.conf and makes no key. It still
    // installs the package, compares the record, and repeats the guard, firewall and service
    // steps.
    EXPECT_THAT(repeat, ElementsAreArray(joined({
                            {"read " + std::string(kAwgConf), "exists " + kRecord},
                            kInstallPackage,
                            {"read " + kRecord},
                            guard_steps(entry),
                            kAfterGuard,
                        })));
    EXPECT_EQ(entry.puts_to(kWg0).size(), 1u);
    EXPECT_EQ(entry.puts_to(kRecord).size(), 1u);
    EXPECT_EQ(entry.files.at(kWg0).bytes, golden("wg0.conf"));
}

TEST_F(WireGuardStage, RepeatWithOtherSettingsIsRefusedAfterThePackage) {
    configure_wireguard(context, entry, "10.77.0.0/24", 51822);
    struct Case {
        std::string subnet;
        int port;
    };
    // The first case changes the port alone, the second the subnet alone and the third both.
    for (const auto& c :
         {Case{"10.77.0.0/24", 51823}, Case{"10.78.0.0/24", 51822}, Case{"192.168.7.0/24", 443}}) {
        SCOPED_TRACE(c.subnet + " " + std::to_string(c.port));
        // The transcript has one line for each call, so the number of calls so far is also the
        // position of the next line.
        const std::size_t before = entry.calls().size();
        try {
            configure_wireguard(context, entry, c.subnet, c.port);
            ADD_FAILURE() << "no refusal";
        } catch (const Refusal& failure) {
            EXPECT_STREQ(
                failure.what(),
                "WG already configured with different settings; refusing to invalidate issued "
                "profiles");
        }
        const auto all = entry.transcript();
        const std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(before),
                                            all.end());
        // The run ends at the record: a refused repeat must not reach the guard, open another port
        // or restart the service.
        EXPECT_THAT(sent,
                    ElementsAreArray(joined({{"read " + std::string(kAwgConf), "exists " + kRecord},
                                             kInstallPackage,
                                             {"read " + kRecord}})));
    }
    EXPECT_EQ(entry.files.at(kWg0).bytes, golden("wg0.conf"));
    EXPECT_EQ(entry.files.at(kRecord).bytes, golden("wg-ingress.json"));

    // A record cut off in the middle is a validation failure, not the refusal for different
    // settings.
    entry.files[kRecord].bytes = "{\"subnet\": \"10.77.0.0/24\", \"port\": ";
    EXPECT_THROW(configure_wireguard(context, entry, "10.77.0.0/24", 51822), ValidationError);
}

// Nothing is installed or written before these refusals: the server only answers reads.
TEST_F(WireGuardStage, RefusalsBeforeAnythingIsWritten) {
    struct Case {
        std::string name;
        std::string subnet;
        std::map<std::string, std::string> files;  // besides awg0.conf
        std::string message;
        bool validation = false;
    };
    const std::string overlaps = "WireGuard ingress subnet overlaps another VPN network";
    const std::string unrelated = "Refusing to overwrite an unrelated wg0 configuration";
    const std::vector<Case> cases = {
        {"host bits", "10.77.0.1/24", {}, "Host bits set in network \"10.77.0.1/24\"", true},
        {"a /23", "10.77.0.0/23", {}, "WireGuard ingress needs a private /24"},
        {"shared address space", "100.64.0.0/24", {}, "WireGuard ingress needs a private /24"},
        {"the exit's AmneziaWG network", "172.16.61.0/24", {}, overlaps},
        {"the entry's AmneziaWG network", "172.16.17.0/24", {}, overlaps},
        {"the SSH link's addresses", "10.253.31.0/24", {}, overlaps},
        {"an administrator's wg0", "10.77.0.0/24", {{kWg0, "[Interface]\n"}}, unrelated},
        {"an empty record does not mark wg0",
         "10.77.0.0/24",
         {{kWg0, "[Interface]\n"}, {kRecord, ""}},
         unrelated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server("Entry", "192.0.0.9");
        server.files[kAwgConf] = {kEntryAwgConf, 0600};
        for (const auto& [path, bytes] : c.files) server.files[path] = {bytes, 0600};
        // A copy from before the run, to compare with what the refused run leaves.
        const auto files_before = server.files;
        try {
            configure_wireguard(context, server, c.subnet, 51822);
            ADD_FAILURE() << "no failure";
        } catch (const ValidationError& failure) {
            EXPECT_TRUE(c.validation);
            EXPECT_EQ(failure.what(), c.message);
        } catch (const Refusal& failure) {
            EXPECT_FALSE(c.validation);
            EXPECT_EQ(failure.what(), c.message);
        }
        for (const Call& call : server.calls()) {
            EXPECT_TRUE(call.kind == Call::Kind::read || call.kind == Call::Kind::exists)
                << describe(call);
        }
        // The same number of files, with each earlier path still holding its bytes, means that
        // nothing was added, removed or changed.
        EXPECT_EQ(server.files.size(), files_before.size());
        for (const auto& [path, file] : files_before) {
            EXPECT_EQ(server.files.at(path).bytes, file.bytes) << path;
        }
    }
}

TEST_F(WireGuardStage, AwgPortClashIsRefusedBeforeTheKeyIsMade) {
    // Comes after ListenPort = 51820 and is spelled with a lower-case key, a tab and a carriage
    // return, so the clash is found only if later lines are read and the spelling is handled
    // loosely.
    entry.files[kAwgConf].bytes += " listenport =\t51822\r\n";
    try {
        configure_wireguard(context, entry, "10.77.0.0/24", 51822);
        ADD_FAILURE() << "no refusal";
    } catch (const Refusal& failure) {
        EXPECT_STREQ(failure.what(), "WireGuard and AWG UDP ports must differ");
    }
    // The clash is reported after the package is installed but before wg genkey, so no key exists
    // that would have to be thrown away.
    EXPECT_THAT(entry.transcript(),
                ElementsAreArray(joined(
                    {{"read " + std::string(kAwgConf), "exists " + kRecord, "exists " + kWg0},
                     kInstallPackage})));
}

// Only the one key line that wg writes is taken from `wg genkey`, blanks around it aside: anything
// else is refused before the folder or any file is made with it, and the refusal quotes none of it.
TEST_F(WireGuardStage, GeneratedKeyIsCheckedBeforeAnythingIsWritten) {
    // Three bytes of 0xfb encode to "+/v7", so the text is certain to contain both characters that
    // the URL-safe alphabet replaces.
    std::string url_safe = base64::encode(std::string(32, '\xfb'));
    std::replace(url_safe.begin(), url_safe.end(), '+', '-');
    std::replace(url_safe.begin(), url_safe.end(), '/', '_');
    std::string unused_bits = kGoldenKey;
    // The last character before the padding carries four bits of the key and two unused ones. E is
    // 000100 and F is 000101, so the decoded bytes would be the same while one unused bit is set.
    unused_bits[42] = 'F';
    struct Case {
        std::string name;
        std::string output;
        bool accepted = false;
    };
    // Length alone cannot tell a good key: 31, 32 and 33 bytes all encode to 44 characters and
    // differ in their padding, which is two signs, one and none. The decoded size has to be
    // checked as well.
    const std::vector<Case> cases = {
        {"blanks around", " \t" + kGoldenKey + "\r\n", true},
        {"nothing", ""},
        {"a warning before the key", "Warning: writing to world accessible file.\n" + kGoldenKey},
        {"two keys", kGoldenKey + "\n" + kGoldenKey + "\n"},
        {"a blank inside", kGoldenKey.substr(0, 20) + " " + kGoldenKey.substr(20)},
        {"no padding", kGoldenKey.substr(0, 43) + "\n"},
        {"URL-safe alphabet", url_safe + "\n"},
        {"unused bits set", unused_bits + "\n"},
        {"31 bytes", base64::encode(std::string(31, 'k')) + "\n"},
        {"33 bytes", base64::encode(std::string(33, 'k')) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server("Entry", "192.0.0.9");
        server.files[kAwgConf] = {kEntryAwgConf, 0600};
        server.reply_exact("wg genkey", {0, c.output});
        // The blanks must be gone from the written file, or it would differ from the golden one.
        if (c.accepted) {
            configure_wireguard(context, server, "10.77.0.0/24", 51822);
            EXPECT_EQ(server.files.at(kWg0).bytes, golden("wg0.conf"));
            continue;
        }
        try {
            configure_wireguard(context, server, "10.77.0.0/24", 51822);
            ADD_FAILURE() << "no refusal";
        } catch (const Refusal& failure) {
            EXPECT_STREQ(failure.what(),
                         "Entry: wg genkey did not print a 32-byte Base64 private key");
        }
        // The key command is the last call, so not even the folder for wg0.conf has been made.
        EXPECT_EQ(server.transcript().back(), "check wg genkey");
        for (const Call& call : server.calls()) EXPECT_NE(call.kind, Call::Kind::put) << call;
        EXPECT_FALSE(server.files.contains(kWg0));
        EXPECT_FALSE(server.files.contains(kRecord));
    }
}

// With the record present and wg0.conf gone, nothing is made again: starting wg0 fails.
TEST_F(WireGuardStage, MissingInterfaceFileIsNotRecreated) {
    // The golden record holds the settings requested below, so the run passes the comparison and
    // goes on as a repeat.
    entry.files[kRecord] = {golden("wg-ingress.json"), 0600};
    entry.reply_exact(kEnable, {1, "wg-quick: `/etc/wireguard/wg0.conf' does not exist"});
    try {
        configure_wireguard(context, entry, "10.77.0.0/24", 51822);
        ADD_FAILURE() << "no failure";
    } catch (const Refusal& failure) {
        // The message carries the exit status, the command and its output, so the reason given by
        // wg-quick reaches the user.
        EXPECT_EQ(failure.what(), "Entry: command failed (exit=1): " + kEnable +
                                      "\nwg-quick: `/etc/wireguard/wg0.conf' does not exist");
    }
    // The run stops at the failed start, so routing is not restarted.
    EXPECT_EQ(entry.transcript().back(), "check " + kEnable);
    EXPECT_THAT(entry.commands(), Not(Contains("wg genkey")));
    EXPECT_TRUE(entry.puts_to(kWg0).empty());
    EXPECT_FALSE(entry.files.contains(kWg0));
}

// An interface file without its record, as a lost connection between the two uploads leaves it,
// is someone else's to the next run.
TEST_F(WireGuardStage, InterfaceFileWithoutRecordIsRefusedNextTime) {
    // Only the upload of the record fails. By then wg0.conf has already been stored, which is the
    // state the next run has to deal with.
    entry.fail_on(
        [](const Call& call) { return call.kind == Call::Kind::put && call.target == kRecord; },
        std::make_exception_ptr(SshError("connection lost")));
    EXPECT_THROW(configure_wireguard(context, entry, "10.77.0.0/24", 51822), SshError);
    // A new server with the same files stands for the next run, without the scripted failure or
    // the earlier calls.
    FakeServer again("Entry", "192.0.0.9");
    again.files = entry.files;
    // Without wg0.conf in place the refusal below would not be put to the test.
    ASSERT_TRUE(again.files.contains(kWg0));
    try {
        configure_wireguard(context, again, "10.77.0.0/24", 51822);
        ADD_FAILURE() << "no refusal";
    } catch (const Refusal& failure) {
        EXPECT_STREQ(failure.what(), "Refusing to overwrite an unrelated wg0 configuration");
    }
    // The refused run must keep the key that was written earlier.
    EXPECT_EQ(again.files.at(kWg0).bytes, entry.files.at(kWg0).bytes);
}

// The private key goes into wg0.conf alone: not to the console, not into a command, not into any
// other file, and the key's command is not shown as it runs.
TEST_F(WireGuardStage, PrivateKeyStaysInTheInterfaceFile) {
    configure_wireguard(context, entry, "10.77.0.0/24", 51822);
    for (const Call& call : entry.calls()) {
        // The target is the command or the path, and the data is what is uploaded. The data check
        // skips wg0.conf, the one place where the key belongs, but its path is still checked.
        EXPECT_THAT(call.target, Not(HasSubstr(kGoldenKey))) << describe(call);
        if (call.target != kWg0) {
            EXPECT_THAT(call.data, Not(HasSubstr(kGoldenKey))) << describe(call);
        }
        if (call.target == "wg genkey") {
            EXPECT_FALSE(call.options.display);
        }
    }
    for (const auto& event : console.events) {
        EXPECT_THAT(event.text, Not(HasSubstr(kGoldenKey)));
    }
    // Shows that the key was really used. Without this the checks above would also pass if the
    // stage had never written it.
    EXPECT_THAT(entry.files.at(kWg0).bytes, HasSubstr("PrivateKey = " + kGoldenKey + "\n"));
}

// The real wg-quick brings up the interface that the stage wrote around a key from the real
// `wg genkey`, in a network and mount namespace of the test's own.
TEST_F(WireGuardStage, RealWgQuickBringsUpTheWrittenInterface) {
    // Through a pipe: wg warns when it writes a key into a file that others may read.
    const auto made = test_support::run_program({"sh", "-c", "wg genkey | cat"});
    ASSERT_EQ(made.status, 0) << made.output;
    FakeServer server("Entry", "192.0.0.9");
    server.files[kAwgConf] = {kEntryAwgConf, 0600};
    // The output is passed on with its newline, as the real command prints it, so the stage has to
    // trim it.
    server.reply_exact("wg genkey", {0, made.output});
    configure_wireguard(context, server, "10.77.0.0/24", 51822);

    test_support::TempDir folder;
    // wg-quick takes the interface name from the file name, so the file must be called wg0.conf
    // for the script to find wg0.
    const auto conf = folder.path() / "wg0.conf";
    files::write_atomic(conf, server.files.at(kWg0).bytes, 0600);
    // A PID namespace of its own ends a userspace WireGuard together with the test.
    const std::string script =
        "set -e; mount -t tmpfs quolt-test /run; ip link set lo up\n"
        "wg-quick up \"$1\" > /run/up.log 2>&1 || { cat /run/up.log; exit 1; }\n"
        "wg show wg0 private-key; wg show wg0 listen-port\n"
        "ip -4 -o address show dev wg0 | awk '{print $4}'\n"
        "ip -o link show dev wg0 | grep -o 'mtu [0-9]*'\n"
        "wg-quick down \"$1\" > /run/down.log 2>&1 || { cat /run/down.log; exit 1; }\n";
    // The argument "sh" after the script becomes $0 and the path becomes $1. Private propagation
    // keeps the tmpfs on /run out of the host's mounts, and the network namespace keeps wg0 away
    // from the host's interfaces. The environment names wireguard-go as the userspace
    // implementation.
    const auto result = test_support::run_program(
        {"unshare", "--net", "--mount", "--pid", "--fork", "--propagation", "private", "sh", "-c",
         script, "sh", conf.string()},
        std::chrono::seconds(60),
        {{"WG_QUICK_USERSPACE_IMPLEMENTATION", "wireguard-go"},
         {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"}});
    EXPECT_EQ(result.status, 0) << result.output;
    // The output of wg-quick goes to log files that are printed only on failure, so a good run
    // prints just the queried values: the key with its own newline, the port, the address and the
    // MTU.
    EXPECT_EQ(result.output, made.output + "51822\n10.77.0.1/24\nmtu 1280\n");
}

}  // namespace
}  // namespace quolt::setup::testing
