#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "fake_server.hpp"
#include "fixture.hpp"
#include "quolt/errors.hpp"
#include "quolt/files.hpp"
#include "quolt/setup/routing.hpp"
#include "quolt/setup/text.hpp"
#include "stage_fixture.hpp"

namespace quolt::setup::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kUnit = "/etc/systemd/system/rer-azezodo-routing.service";
const std::string kState = "/etc/rer-azezodo/state.json";
const std::string kList = "/etc/rer-azezodo/amnezia-ip.json";
const std::string kRestartRouting =
    "systemctl enable rer-azezodo-routing && systemctl restart rer-azezodo-routing";
// Run after the previous unit file has been put back. The failure tests use this text both to make
// the restore fail and to recognise that it took place.
const std::string kRestore = "systemctl daemon-reload && systemctl restart rer-azezodo-routing";

// Gives the bytes of a script as staged for installation, so a test can show that the server
// received exactly that file.
std::string server_file(const std::string& name) {
    return files::read(staged_resources() / "server" / name);
}

TEST(RoutingFiles, GoldenBytesThatSystemdAccepts) {
    using namespace routing;
    const std::string awg = routing_unit("192.0.0.10", "172.16.17.0/24", Link::awg);
    const std::string ssh = routing_unit("192.0.0.10", "172.16.17.0/24", Link::ssh);
    EXPECT_EQ(awg, golden("rer-azezodo-routing-awg.service"));
    EXPECT_EQ(ssh, golden("rer-azezodo-routing-ssh.service"));
    EXPECT_EQ(routing_timer(), golden("rer-azezodo-routing.timer"));
    EXPECT_EQ(guard_unit(), golden("rer-azezodo-guard.service"));
    EXPECT_EQ(guard_drop_in(), golden("cascade-guard.conf"));
    EXPECT_EQ(kernel_settings(), golden("90-rer-azezodo.conf"));
    EXPECT_EQ(updater_unit(), golden("rer-azezodo-update.service"));
    EXPECT_EQ(updater_timer(), golden("rer-azezodo-update.timer"));

    const std::map<std::string, std::string> common = {
        {"rer-azezodo-routing.timer", routing_timer()},
        {"rer-azezodo-guard.service", guard_unit()},
        {"awg-quick@.service", stand_in_unit()},
        {"wg-quick@.service", stand_in_unit()},
        {"rer-azezodo-ssh.service", stand_in_unit()},
        {"awg-quick@awg0.service.d/cascade-guard.conf", guard_drop_in()},
        {"wg-quick@wg0.service.d/cascade-guard.conf", guard_drop_in()},
        {"rer-azezodo-update.service", updater_unit()},
        {"rer-azezodo-update.timer", updater_timer()},
    };
    const std::vector<std::string> programs = {"/usr/local/sbin/rer-azezodo-routing",
                                               "/usr/local/sbin/rer-azezodo-guard",
                                               "/usr/local/sbin/rer-azezodo-update"};
    // Both variants are installed under the same file name, so they cannot be in one set. Each
    // gets its own copy of the common files and its own verification, where an empty result means
    // no complaint.
    for (const auto& unit : {awg, ssh}) {
        auto files = common;
        files["rer-azezodo-routing.service"] = unit;
        EXPECT_EQ(systemd_verify(files, programs,
                                 {"rer-azezodo-routing.service", "rer-azezodo-routing.timer",
                                  "rer-azezodo-guard.service", "awg-quick@awg0.service",
                                  "wg-quick@wg0.service", "rer-azezodo-update.service",
                                  "rer-azezodo-update.timer"}),
                  "");
    }
}

// The kernel takes every setting, in a network namespace of the test's own.
TEST(RoutingFiles, KernelSettingsLoad) {
    test_support::TempDir folder;
    const auto path = folder.path() / "90-rer-azezodo.conf";
    std::ofstream(path) << routing::kernel_settings();
    const auto loaded = test_support::run_program({"unshare", "--net", "sysctl", "-p", path});
    EXPECT_EQ(loaded.status, 0) << loaded.output;
    // sysctl prints each setting as it applies it, so the exact output also shows that these three
    // were set, in this order, and nothing else.
    EXPECT_EQ(loaded.output,
              "net.ipv4.ip_forward = 1\nnet.ipv4.conf.all.rp_filter = 2\n"
              "net.ipv4.conf.default.rp_filter = 2\n");
}

// The manual update's script, run by bash over a throw-away /etc (an overlay in a mount namespace
// of the test's own), with a systemctl that fails to restart the routing on a list holding "bad".
TEST(RoutingFiles, ListUpdateScriptReplacesOrRestoresTheList) {
    const std::string staged = "/etc/rer-azezodo/amnezia-ip.json.new-0123456789abcdef";
    EXPECT_EQ(routing::list_update_script(staged), golden("list-update.sh"));
    struct Case {
        std::string new_list;
        int status;
        std::string list_after;
    };
    // With "new" the restart succeeds and the new list stays. With "bad" the restart fails, the
    // script ends with 1 and the old list is back in place.
    for (const Case& c : {Case{"new", 0, "new"}, Case{"bad", 1, "old"}}) {
        test_support::TempDir folder;
        const auto root = folder.path();
        std::filesystem::create_directories(root / "upper");
        std::filesystem::create_directories(root / "work");
        std::filesystem::create_directories(root / "bin");
        // grep succeeds when it finds "bad", and the "!" turns that into a failure. The arguments
        // are ignored, so the answer depends on the list installed at that moment: a restart after
        // the old list is back succeeds.
        files::write_atomic(root / "bin" / "systemctl",
                            "#!/bin/sh\n! grep -q bad /etc/rer-azezodo/amnezia-ip.json\n", 0755);
        // The overlay sends all writes under /etc to the temporary folder. During preparation set
        // -e stops at the first error; set +e then lets a failing update still reach the cat and
        // ls that the test examines. The status is saved first, because those commands would
        // overwrite it.
        const std::string script =
            "set -e; mount -t overlay overlay -o lowerdir=/etc,upperdir=" +
            (root / "upper").string() + ",workdir=" + (root / "work").string() +
            " /etc; mkdir /etc/rer-azezodo; echo old > " + kList + "; echo " + c.new_list + " > " +
            staged + "; set +e; PATH=" + (root / "bin").string() +
            ":$PATH bash -c \"$1\"; status=$?; cat " + kList + " " + kList +
            ".bak; ls /etc/rer-azezodo; exit $status";
        // Private propagation keeps the overlay mount from reaching the host. The update script is
        // passed as an argument and arrives as $1, so its own quotes need no escaping inside the
        // outer script.
        const auto result =
            test_support::run_program({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                       script, "sh", routing::list_update_script(staged)});
        EXPECT_EQ(result.status, c.status) << result.output;
        // The output is the list, its backup and the folder listing. The backup holds the old list
        // in both cases, and the listing shows that the staged file is gone.
        EXPECT_EQ(result.output, c.list_after + "\nold\namnezia-ip.json\namnezia-ip.json.bak\n");
    }
}

TEST(RoutingReaders, Handshakes) {
    struct Case {
        std::string output;
        bool any;
    };
    // A line counts when a tab is followed by digits that are not all zero: "12  \r" passes
    // because trailing whitespace is ignored, while "000", "17x" and a line without a tab do not.
    // One such line among several is enough. The 29-digit number must also count, so a value too
    // large for an integer type may not be treated as absent.
    const std::vector<Case> cases = {
        {"peerA=\t1700000000\n", true},
        {"peerA=\t0\npeerB=\t0\n", false},
        {"peerA=\t0\npeerB=\t12  \r\n", true},
        {"peerA=\t000\n", false},
        {"peerA=\t1700000000", true},
        {"1700000000\n", false},
        {"peerA=1700000000\n", false},
        {"peerA=\t17x\n", false},
        {"peerA=\t99999999999999999999999999999\n", true},
        {"", false},
        {"\n\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(routing::any_handshake(c.output), c.any) << c.output;
}

TEST(RoutingReaders, InstalledLink) {
    struct Case {
        std::string name;
        std::optional<std::string> state;
        std::optional<std::string> unit;
        std::variant<Link, std::string> expected;  // the link, or the validation message
    };
    const std::string awg_unit = golden("rer-azezodo-routing-awg.service");
    const std::string ssh_unit = golden("rer-azezodo-routing-ssh.service");
    // The saved state wins even when the unit says otherwise, as the first two cases show. Without
    // a state the unit decides, and with neither the caller's fallback is returned; empty files
    // count as absent. A state that is present but unusable is an error, not a reason to go on to
    // the unit.
    const std::vector<Case> cases = {
        {"state names ssh", R"({"exit": "192.0.0.10", "subnet": "172.16.17.0/24", "link": "ssh"})",
         awg_unit, Link::ssh},
        {"state names awg", R"({"link": "awg"})", ssh_unit, Link::awg},
        {"unit over tun31", std::nullopt, ssh_unit, Link::ssh},
        {"unit over awg1", std::nullopt, awg_unit, Link::awg},
        {"empty state and unit", "", "", Link::ssh},
        {"nothing installed", std::nullopt, std::nullopt, Link::ssh},
        {"unknown transport", R"({"link": "wg"})", std::nullopt, "Unknown transport: wg"},
        {"no transport", R"({"exit": "192.0.0.10"})", std::nullopt,
         "Routing state names no transport"},
        {"not an object", R"(["ssh"])", std::nullopt, "Routing state is not a JSON object"},
        {"link not a string", R"({"link": 1})", std::nullopt, "Routing state names no transport"},
    };
    for (const auto& c : cases) {
        FakeServer entry("Entry", "192.0.0.9");
        if (c.state) entry.files[kState] = {*c.state, 0600};
        if (c.unit) entry.files[kUnit] = {*c.unit, 0644};
        if (const Link* link = std::get_if<Link>(&c.expected)) {
            // The fallback is ssh here, so an awg result can only have come from the state or the
            // unit.
            EXPECT_EQ(installed_link(entry, Link::ssh), *link) << c.name;
        } else {
            try {
                // The fallback must not hide a bad state: this call has to throw, although it was
                // given a valid link to fall back on.
                installed_link(entry, Link::awg);
                ADD_FAILURE() << c.name << ": no failure";
            } catch (const ValidationError& failure) {
                EXPECT_EQ(failure.what(), std::get<std::string>(c.expected)) << c.name;
            }
        }
    }
    FakeServer broken("Entry", "192.0.0.9");
    // JSON cut off in the middle must surface as the same ValidationError as the other bad states,
    // so callers have one type to handle.
    broken.files[kState] = {"{\"link\": ", 0600};
    EXPECT_THROW(installed_link(broken, Link::awg), ValidationError);
}

// The firewall line of the ingresses, run by bash with a stand-in ufw that records what it is asked
// to change.
TEST(RoutingFiles, UfwRuleOnlyWhereUfwIsActive) {
    struct Case {
        std::string name;
        std::optional<std::string> status;  // what `ufw status` prints; none: no ufw
        std::string changes;
    };
    const std::vector<Case> cases = {
        {"no ufw", std::nullopt, ""},
        {"inactive", "Status: inactive\n", ""},
        {"active", "Status: active\n\nTo Action From\n22/tcp ALLOW Anywhere\n", "allow 8443/tcp\n"},
    };
    for (const auto& c : cases) {
        test_support::TempDir folder;
        const auto bin = folder.path() / "bin";
        const auto changes = folder.path() / "changes";
        std::filesystem::create_directories(bin);
        files::write_atomic(changes, "", 0600);
        if (c.status) {
            files::write_atomic(bin / "ufw",
                                "#!/bin/sh\nif [ \"$1\" = status ]; then printf '" + *c.status +
                                    "'; else echo \"$*\" >> " + changes.string() + "; fi\n",
                                0755);
        }
        const auto result = test_support::run_program(
            {"bash", "-c", routing::ufw_allow(8443, "tcp")}, std::chrono::seconds(30),
            {{"PATH", bin.string() + ":/usr/bin:/bin"}});
        // The line must succeed in all three cases, since a server without an active ufw is no
        // error.
        EXPECT_EQ(result.status, 0) << c.name << ": " << result.output;
        EXPECT_EQ(files::read(changes), c.changes) << c.name;
    }
}

// Holds one fake entry server with its journal, a recording console and a small IP list on disk.
// Tests that need several servers make their own and borrow the context and the list.
class RoutingStage : public ::testing::Test {
  protected:
    RoutingStage() {
        entry.journal = &journal;
        // A handshake time other than zero, so that installations over AWG run without the warning
        // unless a test replaces this reply.
        entry.reply_exact("awg show awg1 latest-handshakes", {0, "peer=\t1700000000\n"});
        list_file = folder.path() / "list.json";
        std::ofstream(list_file) << "[{\"hostname\": \"5.8.0.0/16\"}]\n";
    }

    // Copies the entries from index start onwards. The index must not exceed the journal's size,
    // so callers check the length first.
    std::vector<std::string> journal_after(std::size_t start) const {
        return {journal.begin() + static_cast<std::ptrdiff_t>(start), journal.end()};
    }

    // Declared before the context, which is built from it; members are initialised in the order of
    // declaration.
    RecordingConsole console;
    Context context{console, staged_resources()};
    FakeServer entry{"Entry", "192.0.0.9"};
    std::vector<std::string> journal;
    test_support::TempDir folder;
    std::filesystem::path list_file;
};

// The guard's steps on a server without wg0.conf. The file is looked for, and since it is absent
// the drop-in for wg0 is written as well; an administrator's own wg0 would shorten this list.
const std::vector<std::string> kGuardSteps = {
    "Entry: put /usr/local/sbin/rer-azezodo-guard 0750",
    "Entry: put /etc/systemd/system/rer-azezodo-guard.service 0644",
    "Entry: check mkdir -p /etc/systemd/system/awg-quick@awg0.service.d",
    "Entry: put /etc/systemd/system/awg-quick@awg0.service.d/cascade-guard.conf 0644",
    "Entry: exists /etc/wireguard/wg0.conf",
    "Entry: check mkdir -p /etc/systemd/system/wg-quick@wg0.service.d",
    "Entry: put /etc/systemd/system/wg-quick@wg0.service.d/cascade-guard.conf 0644",
    "Entry: check systemctl daemon-reload && systemctl enable rer-azezodo-guard && systemctl "
    "restart rer-azezodo-guard",
    "Entry: put /etc/sysctl.d/90-rer-azezodo.conf 0644",
};

// Shared by the full installation and the list update, which both end with these steps. The script
// and the units are in place before the reload, because the timer can be enabled only once systemd
// has read its unit.
const std::vector<std::string> kAutoUpdateSteps = {
    "Entry: check mkdir -p /etc/rer-azezodo /usr/local/sbin /usr/local/libexec",
    "Entry: put /usr/local/libexec/awg-json-to-ipset.py 0755",
    "Entry: put /usr/local/sbin/rer-azezodo-update 0750",
    "Entry: put /etc/systemd/system/rer-azezodo-update.service 0644",
    "Entry: put /etc/systemd/system/rer-azezodo-update.timer 0644",
    "Entry: check systemctl daemon-reload && systemctl enable --now rer-azezodo-update.timer",
};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Fixes the complete order of an installation. The list, the scripts and the guard come first,
// then the unit and its activation, with the tunnel started before the routing that uses it. The
// state file follows only after activation, so it does not name a link that failed to start.
TEST_F(RoutingStage, FullInstallationOverAwg) {
    configure_routing(context, entry, "192.0.0.10", "172.16.17.0/24", list_file, Link::awg);
    EXPECT_THAT(
        journal,
        ElementsAreArray(joined({
            {"Entry: check mkdir -p /etc/rer-azezodo /usr/local/libexec /usr/local/sbin",
             "Entry: check apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y "
             "ipset iptables python3 util-linux",
             "Entry: put " + kList + " 0600",
             "Entry: put /usr/local/libexec/awg-json-to-ipset.py 0755",
             "Entry: put /usr/local/sbin/rer-azezodo-routing 0750",
             "Entry: exists /usr/local/sbin/rer-azezodo-ssh-socks-routing"},
            kGuardSteps,
            {"Entry: exists " + kUnit, "Entry: put " + kUnit + " 0644",
             "Entry: check systemctl daemon-reload",
             "Entry: check systemctl enable awg-quick@awg1 && systemctl restart awg-quick@awg1",
             "Entry: check " + kRestartRouting, "Entry: run awg show awg1 latest-handshakes",
             "Entry: put " + kState + " 0600",
             "Entry: put /etc/systemd/system/rer-azezodo-routing.timer 0644",
             "Entry: check systemctl daemon-reload && systemctl enable --now "
             "rer-azezodo-routing.timer"},
            kAutoUpdateSteps,
        })));
    EXPECT_EQ(entry.files.at(kList).bytes, files::read(list_file));
    // Compared as text, so the order of the keys and the spacing are fixed too.
    EXPECT_EQ(entry.files.at(kState).bytes,
              R"({"exit": "192.0.0.10", "subnet": "172.16.17.0/24", "link": "awg"})");
    EXPECT_EQ(entry.files.at(kUnit).bytes, golden("rer-azezodo-routing-awg.service"));
    for (const auto& [path, script] : std::vector<std::pair<std::string, std::string>>{
             {"/usr/local/libexec/awg-json-to-ipset.py", "json_to_ipset.py"},
             {"/usr/local/sbin/rer-azezodo-routing", "awg-routing.sh"},
             {"/usr/local/sbin/rer-azezodo-guard", "awg-guard.sh"},
             {"/usr/local/sbin/rer-azezodo-update", "rer-azezodo-update.py"}}) {
        EXPECT_EQ(entry.files.at(path).bytes, server_file(script)) << path;
    }
    // The restart is looked up by its command to check an option that the journal text does not
    // show: its output is displayed to the user.
    const auto restart =
        std::find_if(entry.calls().begin(), entry.calls().end(),
                     [](const Call& call) { return call.target == kRestartRouting; });
    EXPECT_TRUE(restart->options.display);
    // The list is complete, so it also proves that no handshake warning was given.
    EXPECT_EQ(
        console.of("info"),
        (std::vector<Event>{
            {"info", "Entry: configuring IP split routing over AWG / awg1"},
            {"info", "Entry: routing service using awg1"},
            {"info", "Entry: enabling automatic ranvo IP-list updates"},
            {"info", "Entry: daily update timer enabled (03:00 UTC + up to 30 min jitter)"}}));
}

TEST_F(RoutingStage, SwitchToSshKeepsTheListAndRefreshesThePresentSocksScript) {
    entry.files[kList] = {"[]", 0600};
    entry.files["/usr/local/sbin/rer-azezodo-ssh-socks-routing"] = {"#!/bin/sh\nold\n", 0750};
    // No list file is passed, which is allowed because the server already has one; that list must
    // survive the switch unchanged.
    configure_routing(context, entry, "192.0.0.10", "172.16.17.0/24", std::nullopt, Link::ssh);
    EXPECT_EQ(entry.files.at(kList).bytes, "[]");
    // This script is replaced because the server already has it. In the full installation above
    // the same check finds nothing, and no such file is written.
    EXPECT_EQ(entry.files.at("/usr/local/sbin/rer-azezodo-ssh-socks-routing").bytes,
              server_file("awg-ssh-socks-routing.sh"));
    EXPECT_EQ(entry.files.at(kUnit).bytes, golden("rer-azezodo-routing-ssh.service"));
    EXPECT_EQ(entry.files.at(kState).bytes,
              R"({"exit": "192.0.0.10", "subnet": "172.16.17.0/24", "link": "ssh"})");
    // Routing over ssh depends on the tunnel's service, so its start is awaited, tested once a
    // second for at most 60 seconds.
    EXPECT_THAT(journal, Contains("Entry: check timeout 60 sh -c 'until systemctl is-active -q "
                                  "rer-azezodo-ssh.service; do sleep 1; done'"));
    EXPECT_THAT(journal, Not(Contains(HasSubstr("awg1"))));
    EXPECT_EQ(console.of("info").front().text,
              "Entry: configuring IP split routing over SSH / tun31");
}

TEST_F(RoutingStage, MissingListStopsBeforeAnythingIsWritten) {
    try {
        configure_routing(context, entry, "192.0.0.10", "172.16.17.0/24", std::nullopt, Link::awg);
        ADD_FAILURE() << "no failure";
    } catch (const Refusal& failure) {
        EXPECT_STREQ(failure.what(), "Entry JSON list missing; cannot switch transport");
    }
    // The search for the list is the last thing done, so the refusal comes before a single file
    // has been put on the server.
    EXPECT_EQ(journal.back(), "Entry: exists " + kList);
    EXPECT_TRUE(entry.files.empty());
}

// Activation can fail at the reload, at the tunnel or at the routing service. In each case the
// unit that was there before is put back and restarted, the old state stays, and the caller gets
// the first error.
TEST_F(RoutingStage, FailedActivationPutsThePreviousUnitBack) {
    struct Case {
        std::string failing;  // the activation command that fails
        bool previous;
        bool restore_fails = false;
    };
    const std::string awg1 = "systemctl enable awg-quick@awg1 && systemctl restart awg-quick@awg1";
    // The fourth case has no earlier unit, so there is nothing to put back. In the fifth the
    // restore fails as well.
    const std::vector<Case> cases = {
        {"systemctl daemon-reload", true}, {awg1, true},
        {kRestartRouting, true},           {kRestartRouting, false},
        {kRestartRouting, true, true},
    };
    const std::string previous = golden("rer-azezodo-routing-ssh.service");
    const std::string old_state =
        R"({"exit": "192.0.0.10", "subnet": "172.16.17.0/24", "link": "ssh"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing + (c.previous ? ", previous unit" : "") +
                     (c.restore_fails ? ", restore fails" : ""));
        FakeServer server("Entry", "192.0.0.9");
        std::vector<std::string> calls;
        server.journal = &calls;
        server.files[kState] = {old_state, 0600};
        if (c.previous) server.files[kUnit] = {previous, 0644};
        // The reply must match the whole command. The guard's own command also begins with
        // "systemctl daemon-reload", and a match on the beginning would fail the installation
        // before activation is reached.
        server.reply_exact(c.failing, {1, "failed"});
        if (c.restore_fails) {
            server.fail_on_command(kRestore, std::make_exception_ptr(SshError("connection lost")));
        }
        try {
            configure_routing(context, server, "192.0.0.10", "172.16.17.0/24", list_file,
                              Link::awg);
            ADD_FAILURE() << "no failure";
        } catch (const Refusal& failure) {
            // Even when the restore loses the connection, the reported error is that of the
            // activation command, which is the one that explains the failure.
            EXPECT_EQ(failure.what(), "Entry: command failed (exit=1): " + c.failing + "\nfailed");
        }
        // The state is written after activation, so a failed one leaves the old text in place.
        EXPECT_EQ(server.files.at(kState).bytes, old_state);
        if (c.previous) {
            EXPECT_EQ(server.files.at(kUnit).bytes, previous);
            EXPECT_EQ(calls.back(), "Entry: run " + kRestore);
        } else {
            // Without an earlier unit the new file stays where it is, and nothing follows the
            // command that failed.
            EXPECT_EQ(server.files.at(kUnit).bytes, golden("rer-azezodo-routing-awg.service"));
            EXPECT_EQ(calls.back(), "Entry: check " + c.failing);
        }
    }
}

// A failure of any server operation reaches the caller unchanged; only a failed activation is
// followed by the restore of the previous unit.
TEST_F(RoutingStage, EveryFailureOfTheServerPropagates) {
    const std::string previous = golden("rer-azezodo-routing-ssh.service");
    entry.files[kUnit] = {previous, 0644};
    // A run without failures supplies the list of calls. The loop then repeats the installation
    // once for each of them, on a fresh server with the same starting files, and makes just that
    // call fail.
    configure_routing(context, entry, "192.0.0.10", "172.16.17.0/24", list_file, Link::awg);
    const auto happy = entry.transcript();
    // Calls are counted from 1 as fail_at does, while the search gives an index from 0, hence the
    // added 1.
    const std::size_t state_written =  // the number of the call that writes the routing state
        std::find(happy.begin(), happy.end(), "put " + kState + " 0600") - happy.begin() + 1;
    for (std::size_t n = 1; n <= entry.calls().size(); ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + ": " + describe(entry.calls()[n - 1]));
        FakeServer server("Entry", "192.0.0.9");
        server.files[kUnit] = {previous, 0644};
        server.fail_at(n, std::make_exception_ptr(OsError("injected")));
        try {
            configure_routing(context, server, "192.0.0.10", "172.16.17.0/24", list_file,
                              Link::awg);
            ADD_FAILURE() << "no failure";
        } catch (const OsError& failure) {
            EXPECT_STREQ(failure.what(), "injected");
        }
        // A restore shows as the very last call, because nothing is done after it.
        const bool restored = server.calls().back().target == kRestore;
        EXPECT_TRUE(server.calls()[n - 1].failed);
        // Normally the failed call is the last one. A restore adds exactly two: writing the
        // previous unit and running the restart, so a failure at call 20 would end with 22 calls.
        EXPECT_EQ(server.calls().size(), restored ? n + 2 : n);
        // When n equals state_written the write itself fails and the file is absent, so it exists
        // only for failures at later calls.
        EXPECT_EQ(server.files.contains(kState), n > state_written);
    }
}

TEST_F(RoutingStage, HandshakeWarning) {
    struct Case {
        RunResult shown;
        bool warns;
    };
    // A zero time and an empty answer both mean that no peer has connected yet, and the user is
    // warned. A failed command says nothing about handshakes, so it gives no warning and does not
    // stop the installation either.
    for (const auto& c : {Case{{0, "peer=\t0\n"}, true}, Case{{0, ""}, true},
                          Case{{1, "Unable to access interface"}, false},
                          Case{{0, "peer=\t1700000000\n"}, false}}) {
        // A console for each case; a shared one would add up the warnings of the cases before.
        RecordingConsole quiet;
        Context here{quiet, staged_resources()};
        FakeServer server("Entry", "192.0.0.9");
        server.reply_exact("awg show awg1 latest-handshakes", c.shown);
        configure_routing(here, server, "192.0.0.10", "172.16.17.0/24", list_file, Link::awg);
        EXPECT_EQ(std::count(quiet.events.begin(), quiet.events.end(),
                             Event{"info",
                                   "WARNING: no AWG1 handshake yet. Check exit firewall and "
                                   "endpoint."}),
                  c.warns ? 1 : 0)
            << c.shown.output;
    }
}

// The guard may change wg0 when no configuration exists or when the ingress record shows that the
// setup made it. A wg0.conf without that record belongs to someone else and gets no drop-in, while
// awg0 is covered in all three cases.
TEST_F(RoutingStage, GuardCoversWg0OnlyWhereItIsOurs) {
    struct Case {
        std::string name;
        bool wg0_conf;
        bool record;
        bool guarded;
    };
    const std::string drop_in = "/etc/systemd/system/wg-quick@wg0.service.d/cascade-guard.conf";
    for (const auto& c : {Case{"no wg0", false, false, true}, Case{"our ingress", true, true, true},
                          Case{"an administrator's wg0", true, false, false}}) {
        FakeServer server("Entry", "192.0.0.9");
        if (c.wg0_conf) server.files["/etc/wireguard/wg0.conf"] = {"[Interface]\n", 0600};
        if (c.record) {
            server.files["/etc/rer-azezodo/wg-ingress.json"] = {
                R"({"subnet": "10.77.0.0/24", "port": 51822})", 0600};
        }
        configure_guard(context, server);
        EXPECT_EQ(server.files.contains(drop_in), c.guarded) << c.name;
        EXPECT_TRUE(server.files.contains(
            "/etc/systemd/system/awg-quick@awg0.service.d/cascade-guard.conf"))
            << c.name;
        EXPECT_EQ(server.files.at("/etc/systemd/system/rer-azezodo-guard.service").bytes,
                  golden("rer-azezodo-guard.service"));
    }
}

// The new list is first uploaded under a temporary name, then a script swaps it in while holding
// the update lock, and the automatic update is set up last. The live list is thus not touched by
// the upload itself.
TEST_F(RoutingStage, UpdateListStagesTheListAndSwapsItUnderTheLock) {
    entry.files[kUnit] = {golden("rer-azezodo-routing-awg.service"), 0644};
    update_list(context, entry, list_file);
    // The calls are picked by position below: 0 looks for the unit, 1 uploads the list and 2 swaps
    // it, so all three must exist.
    ASSERT_GE(journal.size(), 3u);
    const Call& staged = entry.calls()[1];
    ASSERT_EQ(staged.kind, Call::Kind::put);
    EXPECT_THAT(staged.target,
                ::testing::MatchesRegex("/etc/rer-azezodo/amnezia-ip\\.json\\.new-[0-9a-f]{16}"));
    EXPECT_EQ(staged.data, files::read(list_file));
    EXPECT_EQ(staged.mode, 0600u);
    const Call& swap = entry.calls()[2];
    // flock waits up to 720 seconds for a lock held elsewhere before it gives up. The script is
    // quoted as a single word, as bash -c takes its command from one argument.
    EXPECT_EQ(swap.target, "flock -w 720 /run/rer-azezodo-update.lock bash -c " +
                               shell_quote(routing::list_update_script(staged.target)));
    EXPECT_EQ(swap.kind, Call::Kind::check);
    EXPECT_TRUE(swap.options.display);
    EXPECT_EQ(journal_after(3), kAutoUpdateSteps);
    EXPECT_EQ(console.of("info").at(1).text, "JSON list updated atomically");

    // Each update stages under a name of its own.
    update_list(context, entry, list_file);
    // The first update made 3 calls and the 6 automatic-update steps, indexes 0 to 8. The second
    // begins at 9 with the look for the unit, so its upload is at 4 + 6 = 10.
    EXPECT_NE(entry.calls()[1].target, entry.calls()[4 + kAutoUpdateSteps.size()].target);
}

TEST_F(RoutingStage, UpdateListRefusedWithoutRoutingOrWhenTheSwapFails) {
    try {
        update_list(context, entry, list_file);
        ADD_FAILURE() << "no failure";
    } catch (const Refusal& failure) {
        EXPECT_STREQ(failure.what(), "Cascade service not installed; run full installation first");
    }
    // The look for the unit is the sole call, so a refused update uploads nothing.
    EXPECT_THAT(journal, ElementsAreArray({"Entry: exists " + kUnit}));

    entry.files[kUnit] = {golden("rer-azezodo-routing-awg.service"), 0644};
    // The beginning of the command is enough here; the rest contains the random staged name, which
    // the test cannot know in advance.
    entry.reply("flock -w 720", {1, ""});
    EXPECT_THROW(update_list(context, entry, list_file), Refusal);
    // A failed swap ends the update at once, before the automatic update is set up.
    EXPECT_THAT(journal, Not(Contains(kAutoUpdateSteps.front())));
}

}  // namespace
}  // namespace quolt::setup::testing
