/*
 * Tests how command-line arguments become a checked plan for a setup run. The work has two steps:
 * parse_arguments turns text into Options and reports usage errors, then check_options applies the
 * rules between options, picks the flow and resolves paths and device names. The CheckOptions
 * fixture chains both steps for a given argument list. The last tests cover the network list,
 * where count_networks judges the text and cidrs adds the file's path to a failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include <unistd.h>

#include "engine_fixture.hpp"
#include "quolt/setup/ip_list.hpp"
#include "quolt/setup/options.hpp"

namespace quolt::setup::testing {
namespace {

using Args = std::vector<std::string>;

TEST(ParseArguments, AcceptsLongOptionsEqualsValuesAndPrefixes) {
    // A shortened name works when it fits one option: --upg stands for --upgrade-services,
    // --entry-ssh for --entry-ssh-port and --prot for --protocol. The full name --entry is
    // accepted although longer options begin with it. A plus sign before a number is allowed, so
    // +7 gives 7.
    Options o = parse_arguments({"--entry=1.2.3.4", "--exit", "192.0.0.9", "--entry-ssh=2222",
                                 "--wg-port=+7", "--clients", "", "--switch-link=ssh", "--upg",
                                 "--key", "~/id", "--list=x.json", "--prot", "3.1"});
    EXPECT_EQ(o.entry, "1.2.3.4");
    EXPECT_EQ(o.exit, "192.0.0.9");
    EXPECT_EQ(o.entry_ssh_port, 2222);
    EXPECT_EQ(o.exit_ssh_port, 22);
    EXPECT_EQ(o.wg_port, 7);
    // An empty value is kept as given and does not fall back to the default "pc,phone".
    EXPECT_EQ(o.clients, "");
    EXPECT_EQ(o.switch_link, Link::ssh);
    // The options --switch-link and --link are separate fields, so switching to ssh leaves link at
    // its default.
    EXPECT_EQ(o.link, Link::awg);
    EXPECT_TRUE(o.upgrade_services);
    EXPECT_EQ(o.key, "~/id");
    EXPECT_EQ(o.list, "x.json");
    EXPECT_EQ(o.protocol, "3.1");
    EXPECT_EQ(o.clients, "");

    Options defaults = parse_arguments({"--entry", "1.2.3.4"});
    EXPECT_EQ(defaults.exit, std::nullopt);
    EXPECT_EQ(defaults.entry_udp_port, 51820);
    EXPECT_EQ(defaults.exit_udp_port, 51821);
    EXPECT_EQ(defaults.happ_port, 2443);
    EXPECT_EQ(defaults.wg_port, 51822);
    EXPECT_EQ(defaults.wg_subnet, "10.77.0.0/24");
    EXPECT_EQ(defaults.clients, "pc,phone");
    EXPECT_EQ(defaults.protocol, "2.0");
    EXPECT_EQ(defaults.list, std::nullopt);

    // Help is accepted without --entry, which is otherwise required.
    EXPECT_TRUE(parse_arguments({"-h"}).help);
    EXPECT_TRUE(parse_arguments({"--help"}).help);
}

TEST(ParseArguments, RefusesAsUsageErrorsNamingTheOption) {
    struct Case {
        Args args;
        std::string message;  // a part of the error
    };
    const std::vector<Case> cases = {
        {{}, "--entry"},
        {{"--exit", "1.2.3.4"}, "--entry"},
        {{"--entry", "10.0.0.5"}, "--entry: Need a publicly routable IPv4 address"},
        {{"--entry", "1.2.3.4", "--exit", "192.168.1.1"},
         "--exit: Need a publicly routable IPv4 address"},
        {{"--entry", "1.2.3.04"}, "--entry"},
        {{"--entry", "1.2.3"}, "--entry"},
        {{"--entry", " 1.2.3.4"}, "--entry"},
        {{"--entry"}, "entry"},
        {{"--entry", "1.2.3.4", "--bogus"}, "bogus"},
        {{"--entry", "1.2.3.4", "--ex", "5.6.7.8"}, "ex"},
        {{"--entry", "1.2.3.4", "--wg-port", "x"}, "wg-port"},
        {{"--entry", "1.2.3.4", "--wg-port", "5x"}, "wg-port"},
        {{"--entry", "1.2.3.4", "--protocol", "2.1"}, "--protocol"},
        {{"--entry", "1.2.3.4", "--link=tun"}, "--link"},
        {{"--entry", "1.2.3.4", "--switch-link", "AWG"}, "--switch-link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        try {
            parse_arguments(c.args);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& failure) {
            EXPECT_NE(std::string(failure.what()).find(c.message), std::string::npos)
                << failure.what();
        }
    }
}

TEST(UsageText, ListsEveryOptionWithItsHelp) {
    const std::string usage = usage_text();
    for (const char* part :
         {"Automate two-VPS AmneziaWG cascade", "--entry", "Public IPv4 of Russian/entry VPS",
          "--exit-udp-port", "--happ-sni", "--wg-subnet", "--socks-public-key",
          "--enable-auto-update", "--list"}) {
        EXPECT_NE(usage.find(part), std::string::npos) << part;
    }
}

// Runs parse_arguments and check_options in sequence, with a valid installer setting unless a test
// passes another. Tests that expect a refusal use failure_of, which adds --entry and turns the
// exception into text.
class CheckOptions : public EngineTest {
  protected:
    CheckedOptions checked(Args args, const Installer& installer = {"https://x/i.sh", kDigest}) {
        Context ctx = context();
        return check_options(parse_arguments(args), ctx, installer);
    }
    // What checking `--entry 1.2.3.4` followed by `extra` fails with; nothing when it passes.
    template <class Failure = Error>
    std::optional<std::string> failure_of(const Args& extra) {
        Args args = {"--entry", "1.2.3.4"};
        args.insert(args.end(), extra.begin(), extra.end());
        // An exception of another type is not caught here and fails the test. So
        // failure_of<Refusal> checks the type as well as the text, while the default accepts the
        // general Error.
        try {
            checked(args);
            return std::nullopt;
        } catch (const Failure& failure) {
            return failure.what();
        }
    }
    static constexpr const char* kDigest =
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
};

TEST_F(CheckOptions, RefusesInTheirOrderBeforeAnyServer) {
    struct Case {
        Args args;
        std::string message;
    };
    // Several cases break more than one rule to pin the order. The first names two maintenance
    // actions and also gives Exit the address of Entry; the message about the actions must win.
    // Port ranges are checked for --update-list too. A quote inside a client name is escaped in
    // the message, so it's appears as 'it\'s'.
    const std::vector<Case> cases = {
        {{"--update-list", "--enable-auto-update", "--exit", "1.2.3.4"},
         "Choose one maintenance action per invocation"},
        {{"--upgrade-services", "--switch-link", "ssh"},
         "Choose one maintenance action per invocation"},
        {{"--enable-ssh-socks"}, "--enable-ssh-socks requires --socks-public-key path"},
        {{}, "--exit is required for initial installation"},
        {{"--upgrade-services"}, "--exit is required for initial installation"},
        {{"--switch-link", "awg"}, "--exit is required for initial installation"},
        {{"--exit", "1.2.3.4"}, "Entry and exit VPS must be different hosts"},
        {{"--exit", "5.6.7.8", "--wg-port", "0"}, "Ports must be in 1..65535"},
        {{"--exit", "5.6.7.8", "--happ-port", "65536"}, "Ports must be in 1..65535"},
        {{"--update-list", "--entry-ssh-port", "-22"}, "Ports must be in 1..65535"},
        {{"--exit", "5.6.7.8", "--clients", "pc,1pc"}, "Invalid client name: '1pc'"},
        {{"--exit", "5.6.7.8", "--clients", "it's"}, R"(Invalid client name: 'it\'s')"},
        {{"--exit", "5.6.7.8", "--clients", "a234567890123456789012345678901234"},
         "Invalid client name: 'a234567890123456789012345678901234'"},
        {{"--exit", "5.6.7.8", "--clients", "cascade_entry,pc"},
         "Reserved client name: cascade_entry"},
        {{"--update-list", "--list", "/nonexistent/list.json"}, "Invalid /nonexistent/list.json: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto failure = failure_of<Refusal>(c.args);
        // Only the start is compared, because the text after the path of an unreadable list
        // depends on the system.
        EXPECT_TRUE(failure && failure->starts_with(c.message)) << failure.value_or("accepted");
    }
}

// A run that would stop at an optional stage stops before any server is contacted; the flows that
// do not run that stage do not look at its options.
TEST_F(CheckOptions, OptionalStagesAreCheckedBeforeAnyServer) {
    // The first line is a usable key, so a refusal shows that the whole file is judged and not
    // just its beginning.
    const std::string two_keys = (home() / "two.pub").string();
    write_file(two_keys, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOpt a\nssh-ed25519 AAAAC3Nza b\n");
    struct Case {
        Args args;
        std::string failure;  // empty: accepted
    };
    // Installing, upgrading and switching the link each look at the options of the stages they
    // run. For example, --upgrade-services refuses a bad --happ-sni but ignores a bad key file.
    // The port clash needs both stages in the same run, and --panel-vpn-access alone counts as the
    // panel. Ports are compared as numbers, so +8787 is reported as 8787.
    const std::vector<Case> cases = {
        {{"--exit", "5.6.7.8", "--enable-wireguard", "--wg-subnet", "10.77.0.0/23"},
         "WireGuard ingress needs a private /24"},
        {{"--exit", "5.6.7.8", "--enable-wireguard", "--wg-subnet", "10.77.0.1/24"},
         "Host bits set in network"},
        {{"--exit", "5.6.7.8", "--upgrade-services", "--enable-happ", "--happ-sni", "example"},
         "Invalid Reality hostname"},
        {{"--exit", "5.6.7.8", "--switch-link", "ssh", "--socks-public-key", two_keys},
         "Public key must be a single line"},
        {{"--enable-ssh-socks", "--socks-public-key", two_keys},
         "Public key must be a single line"},
        {{"--exit", "5.6.7.8", "--socks-public-key", (home() / "missing.pub").string()},
         "missing.pub"},
        // Happ would take the port that the panel of the same run needs.
        {{"--exit", "5.6.7.8", "--enable-happ", "--happ-port", "8787", "--enable-panel"},
         "--happ-port 8787 is the device panel's port; choose another port for Happ"},
        {{"--exit", "5.6.7.8", "--upgrade-services", "--enable-happ", "--happ-port=8787",
          "--panel-vpn-access"},
         "--happ-port 8787 is the device panel's port"},
        {{"--exit", "5.6.7.8", "--switch-link", "ssh", "--enable-happ", "--happ-port", "+8787",
          "--enable-panel"},
         "--happ-port 8787 is the device panel's port"},
        {{"--exit", "5.6.7.8", "--enable-happ", "--happ-port", "8788", "--enable-panel"}, ""},
        {{"--exit", "5.6.7.8", "--happ-port", "8787", "--enable-panel"}, ""},
        // Without the panel in this run, only the entry server can tell.
        {{"--exit", "5.6.7.8", "--enable-happ", "--happ-port", "8787"}, ""},
        // Not run by these flows, so not looked at.
        {{"--update-list", "--enable-happ", "--happ-sni", "example", "--enable-wireguard",
          "--wg-subnet", "1.2.3.0/24"},
         ""},
        {{"--update-list", "--enable-happ", "--happ-port", "8787", "--enable-panel"}, ""},
        {{"--exit", "5.6.7.8", "--upgrade-services", "--socks-public-key", two_keys}, ""},
        {{"--exit", "5.6.7.8", "--enable-wireguard", "--enable-happ"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto failure = failure_of(c.args);
        // An empty optional means that the options were accepted, so it must not be confused with
        // an empty message.
        if (c.failure.empty())
            EXPECT_EQ(failure, std::nullopt);
        else
            EXPECT_THAT(failure, ::testing::Optional(::testing::HasSubstr(c.failure)));
    }
}

TEST_F(CheckOptions, ChoosesTheFlowAndTheDeviceNames) {
    struct Case {
        Args args;
        Flow flow;
        std::vector<std::string> clients;
    };
    // Client names are trimmed and empty ones dropped, so " pc , ,phone " gives pc and phone, and
    // an empty value gives no devices. The file k.pub is not created by this test; the upgrade
    // flow passes because it does not read the key.
    const std::vector<Case> cases = {
        {{"--exit", "5.6.7.8"}, Flow::install, {"pc", "phone"}},
        {{"--exit", "5.6.7.8", "--clients", " pc , ,phone "}, Flow::install, {"pc", "phone"}},
        {{"--exit", "5.6.7.8", "--clients", ""}, Flow::install, {}},
        {{"--update-list"}, Flow::update_list, {"pc", "phone"}},
        // The optional stages play no part in the list actions.
        {{"--update-list", "--enable-wireguard", "--enable-happ"},
         Flow::update_list,
         {"pc", "phone"}},
        {{"--upgrade-services", "--exit", "5.6.7.8", "--socks-public-key", "k.pub"},
         Flow::upgrade_services,
         {"pc", "phone"}},
        {{"--switch-link", "awg", "--exit", "5.6.7.8"}, Flow::switch_link, {"pc", "phone"}},
    };
    for (const auto& c : cases) {
        Args args = {"--entry", "1.2.3.4"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        CheckedOptions result = checked(args);
        EXPECT_EQ(result.flow, c.flow);
        EXPECT_EQ(result.clients, c.clients);
        // No case gives --list, so the default list is used, with symbolic links resolved.
        EXPECT_EQ(result.list, std::filesystem::canonical(default_list()));
    }
    EXPECT_EQ(
        console.of("info").back().text,
        "Validated 100 IPv4 networks from " + std::filesystem::canonical(default_list()).string());
}

TEST_F(CheckOptions, ResolvesTheListAndKeyPathsAndNeedsNoListForAutoUpdate) {
    std::filesystem::create_directories(home() / "lists");
    // The path combines a leading ~ with a symbolic link, so the result equals the default list
    // only if both are resolved.
    std::filesystem::create_symlink(default_list(), home() / "lists" / "link.json");
    CheckedOptions result =
        checked({"--entry", "1.2.3.4", "--update-list", "--list", "~/lists/link.json"});
    EXPECT_EQ(result.list, std::filesystem::canonical(default_list()));
    EXPECT_EQ(result.socks_key, std::nullopt);

    write_file(home() / "id.pub", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOpt\n");
    result =
        checked({"--entry", "1.2.3.4", "--enable-ssh-socks", "--socks-public-key", "~/id.pub"});
    EXPECT_EQ(result.flow, Flow::ssh_socks);
    EXPECT_EQ(result.socks_key, std::filesystem::weakly_canonical(home() / "id.pub"));

    // Messages of the earlier calls have to go first, as the check below wants no message at all.
    console.events.clear();
    // The path does not exist, yet this passes without a message: turning on automatic updates
    // does not read the list here.
    result = checked({"--entry", "1.2.3.4", "--enable-auto-update", "--list", "/nonexistent"});
    EXPECT_EQ(result.flow, Flow::auto_update);
    EXPECT_TRUE(console.events.empty());
}

TEST_F(CheckOptions, FullInstallationNeedsTheInstallerSettingsAndAWritableClientsFolder) {
    const Args install = {"--entry", "1.2.3.4", "--exit", "5.6.7.8"};
    try {
        // An empty digest is refused with the name of the setting to fill in. A full installation
        // needs it before it may start.
        checked(install, Installer{"https://x/i.sh", ""});
        ADD_FAILURE() << "accepted";
    } catch (const Refusal& failure) {
        EXPECT_NE(std::string(failure.what()).find("QUOLT_AWG_INSTALLER_SHA256"),
                  std::string::npos);
    }
    // The list actions install nothing.
    EXPECT_NO_THROW(checked({"--entry", "1.2.3.4", "--update-list"}, Installer{}));

    // A successful check creates the clients folder with access for the owner alone and leaves no
    // file behind in it.
    checked(install);
    const auto folder = resources() / "server" / "clients";
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::is_empty(folder));

    if (::geteuid() != 0) {  // root writes anywhere
        // The folder and its parent both lose write permission, so files can neither be created in
        // the folder nor beside it.
        std::filesystem::permissions(
            folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        std::filesystem::permissions(folder.parent_path(), std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_exec);
        EXPECT_THROW(checked(install), OsError);
        // Without client names there is nothing to write into the folder, so its permissions do
        // not matter.
        EXPECT_NO_THROW(checked({"--entry", "1.2.3.4", "--exit", "5.6.7.8", "--clients", ""}));
        // Write permission is given back so that the temporary tree can be removed afterwards. The
        // expectations above do not end the test when they fail, so these lines are still reached.
        std::filesystem::permissions(folder.parent_path(), std::filesystem::perms::owner_all);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    }
}

TEST(CountNetworks, TableOfLists) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::size_t> count;  // absent: refused
        std::string message;               // the refusal's text, when it is fixed
    };
    // The entries under test go in front of 100 good ones. The list is then long enough to pass
    // the lower limit, and a bad entry is reported as number 1.
    auto with_good = [](std::vector<std::string> first) {
        auto all = distinct_networks(100);
        all.insert(all.begin(), first.begin(), first.end());
        return list_json(all);
    };
    const std::vector<std::string> same(150, "11.0.0.1/32");
    auto ninety_nine = distinct_networks(99);
    const std::vector<Case> cases = {
        {"hundred", list_json(distinct_networks(100)), 100, ""},
        {"byte order mark", "\xEF\xBB\xBF" + list_json(distinct_networks(100)), 100, ""},
        {"blanks, netmask and duplicates",
         with_good({" 1.2.3.0/24 ", "1.2.3.0/255.255.255.0", "8.8.8.8", "8.8.8.8/32"}), 102, ""},
        {"ninety-nine", list_json(ninety_nine), std::nullopt, "Unexpected number of networks: 99"},
        {"one network written 150 times", list_json(same), std::nullopt,
         "Unexpected number of networks: 1"},
        {"too many", list_json(distinct_networks(200001)), std::nullopt,
         "Unexpected number of networks: 200001"},
        {"object root", R"({"hostname": "1.2.3.0/24"})", std::nullopt,
         "JSON root must be an array"},
        {"element not an object", "[\"1.2.3.0/24\"]", std::nullopt, "Invalid hostname at entry 1"},
        {"hostname not a string", with_good({}).replace(1, 0, R"({"hostname": 5},)"), std::nullopt,
         "Invalid hostname at entry 1"},
        {"no hostname", R"([{"ip": "1.2.3.0/24"}])", std::nullopt, "Invalid hostname at entry 1"},
        {"private", with_good({"10.0.0.0/8"}), std::nullopt,
         "Non-public/non-IPv4 network at entry 1: 10.0.0.0/8"},
        {"prefix below 8", with_good({"2.0.0.0/7"}), std::nullopt,
         "Non-public/non-IPv4 network at entry 1: 2.0.0.0/7"},
        {"IPv6 as late element", list_json([] {
             // The IPv6 network follows 100 good entries, so the message must say entry 101,
             // counting from one. It also shows the network in its short form, 2001:db8::/32, and
             // not as written.
             auto all = distinct_networks(100);
             all.push_back("2001:0db8:0:0::/32");
             return all;
         }()),
         std::nullopt, "Non-public/non-IPv4 network at entry 101: 2001:db8::/32"},
        {"host bits", with_good({"1.2.3.1/24"}), std::nullopt, ""},
        {"not a network", with_good({"pc.example"}), std::nullopt, ""},
        {"malformed JSON", "[{\"hostname\": \"1.2.3.0/24\"", std::nullopt, ""},
        {"not UTF-8", "[{\"hostname\": \"1.2.3.0/24\xff\"}]", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.count) {
            EXPECT_EQ(count_networks(c.text), *c.count);
            continue;
        }
        try {
            count_networks(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const ValidationError& failure) {
            // Where the table gives no text, the type of the exception is the whole check.
            if (!c.message.empty()) {
                EXPECT_EQ(failure.what(), c.message);
            }
        }
    }
}

TEST_F(CheckOptions, ListFailuresNameTheAbsolutePath) {
    const auto list = resources() / "ninety-nine.json";
    write_file(list, list_json(distinct_networks(99)));
    try {
        cidrs(list);
        ADD_FAILURE() << "accepted";
    } catch (const Refusal& failure) {
        // Here cidrs turns the ValidationError of count_networks into a Refusal and puts the path
        // in front of its text. A missing file ends in a Refusal too, so callers have one type to
        // handle for both.
        EXPECT_EQ(failure.what(),
                  "Invalid " + list.string() + ": Unexpected number of networks: 99");
    }
    EXPECT_THROW(cidrs(resources() / "missing.json"), Refusal);
}

}  // namespace
}  // namespace quolt::setup::testing
