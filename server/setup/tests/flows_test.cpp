// The engine's flows end to end over two recording servers: the order of the stages across both
// servers, what happens before the operator confirms, and the sessions closed whatever happens.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "engine_fixture.hpp"
#include "fake_server.hpp"
#include "flow_fixture.hpp"
#include "quolt/setup/engine.hpp"
#include "quolt/setup/link_config.hpp"
#include "quolt/setup/options.hpp"
#include "stage_fixture.hpp"

namespace quolt::setup::testing {
namespace {

using Lines = std::vector<std::string>;

// These tests run whole setup flows against two fake servers, so a flow's real order of work can
// be checked without a network. The setup call hands the arguments to the engine, whose session
// factory lends it one of the two fakes. Each fake appends its calls to one shared journal, and
// the tests then compare positions in it or the journal as a whole. Because the sessions are only
// lent, files, transcripts and connection state can still be read after the engine has finished,
// on failure too. A test that runs several flows must reset the journal, the answers and the
// scripted replies between them.
class Flows : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The scripts that the stages upload, from the build's staged resources.
        link_server_files(staged_resources(), resources());
        for (FakeServer* server : {&entry, &exit}) {
            // Both fakes write to the same journal, which is the only record of how their calls
            // interleave. The transcript of one server cannot show that something on the exit came
            // before something on the entry.
            server->journal = &journal;
            fresh_server(*server);
        }
        // There is one answer for one question. The console throws OsError("end of input") when
        // its queue is empty, so a second question fails the run, and a test that installs again
        // must supply the answer anew.
        console.answers = {"INSTALL"};
        environment.resources = resources();
        environment.installer = {"https://example.org/install_amneziawg.sh", kDigest};
        environment.pacer = &pacer;
        // The fake is picked by name alone: "Entry" gets the entry server and any other name the
        // exit. Host and port are recorded in `opened`, and the port is passed on because Lent
        // reports the one the engine opened. Lent keeps a reference, so the fake must outlive the
        // session.
        environment.open_server = [this](SetupConsole&, const std::string& name,
                                         const std::string& host, int port,
                                         const std::optional<std::string>&) {
            opened.push_back(name + " " + host + ":" + std::to_string(port));
            return std::make_unique<Lent>(name == "Entry" ? entry : exit, port);
        };
    }

    void setup(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--entry", "192.0.0.9", "--exit", "192.0.0.10"};
        args.insert(args.end(), extra.begin(), extra.end());
        // setup_main lets a Refusal reach the test, which can then compare its text. The last two
        // tests use run_command_line instead, which turns failures into an exit status and an
        // "ERROR: " line.
        setup_main(args, console, environment);
    }

    // The position in the journal of the first line that begins with `prefix`; fails if none.
    std::size_t at(const std::string& prefix) const {
        auto found = std::find_if(journal.begin(), journal.end(), [&](const std::string& line) {
            return line.starts_with(prefix);
        });
        // When nothing matches, the position returned is the journal's size, which sorts after
        // every real line. A missing last milestone would therefore still look sorted, and it is
        // this expectation that fails the test.
        EXPECT_NE(found, journal.end()) << prefix;
        return std::size_t(found - journal.begin());
    }
    // Unlike at(), this records no failure, so it suits lines that must be absent. The prefix has
    // to carry the right server and verb, such as "Exit: run", or an absence check would pass
    // without testing anything.
    bool has(const std::string& prefix) const {
        return std::any_of(journal.begin(), journal.end(),
                           [&](const std::string& line) { return line.starts_with(prefix); });
    }
    void expect_closed() const {
        for (const FakeServer* server : {&entry, &exit}) {
            // A server without calls has an empty transcript, and back() on it would be undefined.
            if (server->calls().empty()) continue;
            // Being last in the transcript shows more than that close happened: no command was
            // sent to the server after it.
            EXPECT_EQ(server->transcript().back(), "close") << server->name();
            EXPECT_FALSE(server->connected()) << server->name();
        }
    }
    // Keeps the order in which the lines were shown, so back() is the last progress line of the
    // run. Events build up over several runs unless the test clears them.
    std::vector<std::string> infos() const {
        std::vector<std::string> lines;
        for (const auto& event : console.of("info")) lines.push_back(event.text);
        return lines;
    }

    FakeServer entry{"Entry", "192.0.0.9"};
    FakeServer exit{"Exit", "192.0.0.10"};
    std::vector<std::string> journal;
    std::vector<std::string> opened;
    JumpingPacer pacer;
    Environment environment;
};

TEST_F(Flows, FullInstallationOverAwgInItsOrder) {
    setup({"--exit-ssh-port", "2222"});
    EXPECT_EQ(opened, (Lines{"Entry 192.0.0.9:22", "Exit 192.0.0.10:2222"}));
    // Each entry is the first journal position of a milestone, so ascending numbers mean ascending
    // time across both servers. The exit is installed before the entry, and the exit's client
    // cascade_entry is added before the entry receives the awg1.conf made from its profile.
    const std::vector<std::size_t> order = {
        at("Entry: check . /etc/os-release"),
        at("Exit: check . /etc/os-release"),
        at("Exit: run bash /root/awg/install_amneziawg.sh"),
        at("Entry: run bash /root/awg/install_amneziawg.sh"),
        at("Exit: check bash /root/awg/manage_amneziawg.sh add cascade_entry"),
        at("Entry: put /etc/amnezia/amneziawg/awg1.conf 0600"),
        at("Entry: put /etc/systemd/system/rer-azezodo-routing.service"),
        at("Entry: check bash /root/awg/manage_amneziawg.sh add pc"),
        at("Entry: check bash /root/awg/manage_amneziawg.sh add phone"),
    };
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << ::testing::PrintToString(journal);
    EXPECT_EQ(exit.commands().front(), kOsRelease);
    // The list is held in one local so that the begin and end given to std::find belong to the
    // same container.
    const auto exit_commands = exit.commands();
    // The whole command is compared, not a prefix, so an added, dropped or reordered installer
    // flag fails here. The 2222 from --exit-ssh-port has to arrive both in the opened session and
    // in --ssh-port.
    EXPECT_NE(std::find(exit_commands.begin(), exit_commands.end(),
                        std::string(kInstaller) +
                            " --yes --disallow-ipv6 --route-all --protocol=2.0 "
                            "--subnet=172.16.61.1/24 --ssh-port=2222 --port=51821 --keep-packages"),
              exit_commands.end());
    // The fake installer writes "[Interface]\n", which is 12 characters, and then the address it
    // cut out of --subnet=. Finding the address at offset 12 shows that the engine passed the
    // entry's default subnet to the installer.
    EXPECT_EQ(entry.files[kAwgConf].bytes.find("Address = 172.16.17.1/24"), 12u);
    // The expected text comes from the same make_link_config, so this checks its inputs: the
    // profile that the exit's manager produced and the exit's own address. The format of the link
    // file is not judged here.
    EXPECT_EQ(entry.files["/etc/amnezia/amneziawg/awg1.conf"].bytes,
              make_link_config(profile_for("vpn.example.net"), "192.0.0.10"));
    // The client profile must reach the local clients folder byte for byte as the fake manager
    // wrote it on the entry.
    EXPECT_EQ(read_file(resources() / "server" / "clients" / "phone.conf"),
              profile_for("vpn.example.net"));
    EXPECT_EQ(console.of("prompt"), (std::vector<Event>{{"prompt", "Type INSTALL to proceed: "}}));
    const auto lines = infos();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Subnets OK: entry=172.16.17.0/24; exit=172.16.61.0/24; protocol=2.0"),
              lines.end());
    EXPECT_EQ(lines.back(),
              "DONE: both servers configured. Check transport service and client public IPs.");
    expect_closed();
}

TEST_F(Flows, FullInstallationOverSshInstallsNothingOfAmneziaWgOnTheExit) {
    // An empty --clients means that no client is added, which is why the manager must not run on
    // the entry either. The three prefixes checked for absence all occur in the AWG installation
    // tested above, so they are spelled as the journal has them.
    setup({"--link", "ssh", "--clients", ""});
    EXPECT_FALSE(has("Exit: run bash /root/awg/install_amneziawg.sh"));
    EXPECT_FALSE(has("Exit: check bash /root/awg/manage_amneziawg.sh"));
    EXPECT_FALSE(has("Entry: check bash /root/awg/manage_amneziawg.sh"));
    const std::vector<std::size_t> order = {
        at("Exit: check . /etc/os-release"),
        at("Entry: run bash /root/awg/install_amneziawg.sh"),
        at("Exit: put /etc/ssh/sshd_config.d/05-rer-azezodo-tunnel.conf"),
        at("Entry: put /etc/systemd/system/rer-azezodo-routing.service"),
    };
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << ::testing::PrintToString(journal);
    expect_closed();
}

TEST_F(Flows, NothingChangesBeforeInstallIsTyped) {
    // The answer differs from INSTALL by a leading space and by case, and it must still count as a
    // refusal.
    console.answers = {" install"};
    try {
        setup({});
        ADD_FAILURE() << "installed";
    } catch (const Refusal& failure) {
        EXPECT_STREQ(failure.what(), "User cancelled installation");
    }
    const std::string tools = "check command -v apt-get && command -v systemctl && command -v ip";
    // The journal is compared as a whole, so a single additional command or upload on either
    // server before the confirmation breaks the test. Only the checks and the two closes may
    // appear.
    EXPECT_EQ(journal,
              (Lines{"Entry: check " + std::string(kOsRelease), "Entry: " + tools,
                     "Entry: check " + std::string(kAddresses),
                     "Exit: check " + std::string(kOsRelease), "Exit: " + tools,
                     "Exit: check " + std::string(kAddresses), "Entry: close", "Exit: close"}));
    EXPECT_EQ(infos().back(),
              "This modifies BOTH VPSes and the upstream installer may reboot them.");
}

TEST_F(Flows, ServersThatRunAmneziaWgAlreadyAreComparedBeforeAnythingIsInstalled) {
    struct Case {
        std::string name;
        std::optional<std::string> entry_conf;
        std::optional<std::string> exit_conf;
        std::vector<std::string> extra;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"entry of the other generation",
         "Address = 172.16.17.1/24\nHeaderProtectionKey = k\n",
         std::nullopt,
         {},
         "Incompatible AWG generations: entry=3.1; exit=2.0"},
        {"exit of the other generation",
         std::nullopt,
         "Address = 172.16.61.1/24\n",
         {"--protocol", "3.1"},
         "Incompatible AWG generations: entry=3.1; exit=2.0"},
        {"exit on the entry's subnet",
         std::nullopt,
         "Address = 172.16.17.1/16\n",
         {},
         "AWG subnets overlap: entry=172.16.17.0/24; exit=172.16.0.0/16"},
        {"entry on the SSH link's addresses",
         "Address = 10.253.31.1/24\n",
         std::nullopt,
         {"--link", "ssh"},
         "Entry AWG client subnet overlaps dedicated SSH point-to-point addresses"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal.clear();
        // Assigning rather than appending leaves exactly one answer, whether or not the previous
        // case got as far as the question.
        console.answers = {"INSTALL"};
        if (c.entry_conf) ready_server(entry, *c.entry_conf);
        if (c.exit_conf) ready_server(exit, *c.exit_conf);
        try {
            setup(c.extra);
            ADD_FAILURE() << "installed";
        } catch (const Refusal& failure) {
            EXPECT_EQ(failure.what(), c.refusal);
        }
        // The installer is searched for anywhere in the line, whatever the server or verb, and ":
        // put " finds uploads to either server. Together they show that the refusal came before
        // any installation or upload.
        for (const auto& line : journal) {
            EXPECT_EQ(line.find(kInstaller), std::string::npos) << line;
            EXPECT_EQ(line.find(": put "), std::string::npos) << line;
        }
        // Undoes ready_server on both fakes. Otherwise the conf of one case would still be there
        // in the next, which could then be refused for the wrong reason.
        for (FakeServer* server : {&entry, &exit}) {
            server->files.erase(kAwgConf);
            server->reply_exact(kReady, {1, ""});
        }
    }
}

TEST_F(Flows, UpgradeNeverContactsTheExitServer) {
    installed_entry(entry);
    // The upgrade gets no --link, so the saved state is what tells it that this entry uses the SSH
    // link. The unit checked below must therefore name tun31.
    entry.files["/etc/rer-azezodo/state.json"] = {R"({"link": "ssh"})", 0600};
    entry.reply_exact("systemctl is-active -q rer-azezodo-ssh.service", {0, ""});
    setup({"--upgrade-services"});
    // A session for the exit is still lent and closed, but no command goes through it, so close is
    // its whole transcript.
    EXPECT_EQ(exit.transcript(), Lines{"close"});
    EXPECT_NE(entry.files["/etc/systemd/system/rer-azezodo-routing.service"].bytes.find("tun31"),
              std::string::npos);
    expect_closed();
}

TEST_F(Flows, OptionalStagesFollowTheRoutingInEveryFlowThatRunsThem) {
    const std::string key = (home() / "id.pub").string();
    write_file(key, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOpt operator@laptop\n");
    entry.reply("ss -H -ltn sport = :2443", {1, ""});  // the Happ port is free
    entry.files["/etc/ssh/sshd_config"] = {"PermitRootLogin prohibit-password\n", 0644};
    const std::string routing = "Entry: put /etc/systemd/system/rer-azezodo-routing.service";
    const std::string wireguard =
        "Entry: check systemctl daemon-reload && systemctl enable --now wg-quick@wg0";
    const std::string happ = "Entry: put /etc/systemd/system/quolt-happ.service";
    const std::string panel = "Entry: put /etc/systemd/system/rer-azezodo-panel.service";
    const std::string socks = "Entry: put /home/awgsocks/.ssh/authorized_keys";
    // This full installation also prepares the entry for the maintenance runs below, which find
    // its files in place. It uses up the only answer, so a question asked by a later run would
    // throw and fail the test.
    setup({"--enable-wireguard", "--enable-happ", "--enable-panel", "--socks-public-key", key});
    const std::vector<std::size_t> order = {
        at(routing), at(wireguard), at(happ),
        at(panel),   at(socks),     at("Entry: check bash /root/awg/manage_amneziawg.sh add pc")};
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << ::testing::PrintToString(journal);
    EXPECT_EQ(entry.files["/etc/rer-azezodo/panel.json"].bytes,
              R"({"endpoint": "192.0.0.9", "bind": "127.0.0.1"})");

    struct Case {
        std::vector<std::string> args;
        std::string bind;
        bool socks;
        bool wireguard;
    };
    const std::vector<Case> maintenance = {
        {{"--upgrade-services", "--panel-vpn-access", "--enable-happ", "--socks-public-key", key,
          "--enable-wireguard"},
         "172.16.17.1",
         false,
         true},
        {{"--switch-link", "ssh", "--enable-panel", "--enable-happ", "--socks-public-key", key},
         "127.0.0.1",
         true,
         false},
    };
    for (const auto& c : maintenance) {
        SCOPED_TRACE(c.args.front());
        journal.clear();
        setup(c.args);
        EXPECT_LT(at(routing), at(happ));
        EXPECT_LT(at(happ), at(panel));
        EXPECT_EQ(has(wireguard), c.wireguard);
        EXPECT_EQ(has(socks), c.socks);
        EXPECT_EQ(entry.files["/etc/rer-azezodo/panel.json"].bytes,
                  R"({"endpoint": "192.0.0.9", "bind": ")" + c.bind + R"("})");
    }

    journal.clear();
    // The optional services are installed by now, yet an upgrade that does not ask for them must
    // not upload their files again.
    setup({"--upgrade-services"});
    EXPECT_FALSE(has(happ) || has(panel) || has(socks));
}

// A Happ ingress on port 8787 of an entry server where the device panel is installed would keep
// the panel from ever starting again: every flow that installs Happ refuses it right after the
// entry server's checks, before anything is changed on either server. Where no panel is
// installed, the port is Happ's to take.
TEST_F(Flows, HappOnThePanelPortOfAnInstalledPanelIsRefusedBeforeAnyChange) {
    const std::string unit = "/etc/systemd/system/rer-azezodo-panel.service";
    const std::string settings = "/etc/rer-azezodo/panel.json";
    const std::string tools = "check command -v apt-get && command -v systemctl && command -v ip";
    const Lines checks = {"Entry: check " + std::string(kOsRelease), "Entry: " + tools,
                          "Entry: check " + std::string(kAddresses)};
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string panel_file;
        Lines probes;
    };
    // The unit is looked for first, and finding it settles the matter, so the settings file is
    // probed only when the unit is missing. Either file alone marks the panel as installed.
    const std::vector<Case> cases = {
        {"installation, panel unit", {}, unit, {"Entry: exists " + unit}},
        {"installation, panel settings only",
         {},
         settings,
         {"Entry: exists " + unit, "Entry: exists " + settings}},
        {"upgrade", {"--upgrade-services"}, unit, {"Entry: exists " + unit}},
        {"switch", {"--switch-link", "ssh"}, unit, {"Entry: exists " + unit}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        entry.files.clear();
        installed_entry(entry);
        // The content is a dummy, because the expected journal has only existence probes for this
        // file and no read.
        entry.files[c.panel_file] = {"x", 0644};
        journal.clear();
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--enable-happ", "--happ-port", "8787"});
        try {
            setup(args);
            ADD_FAILURE() << "went on";
        } catch (const Refusal& failure) {
            EXPECT_STREQ(failure.what(),
                         "Entry: the device panel is installed and listens on port 8787; choose "
                         "another --happ-port");
        }
        // The exact journal proves that the refusal comes before the exit server is even checked:
        // its only line is the close.
        Lines expected = checks;
        expected.insert(expected.end(), c.probes.begin(), c.probes.end());
        expected.insert(expected.end(), {"Entry: close", "Exit: close"});
        EXPECT_EQ(journal, expected);
    }

    // The same port without a panel: clearing the files removes both marks, so the installation
    // must go through and write 8787 to the Happ settings.
    entry.files.clear();
    installed_entry(entry);
    journal.clear();
    entry.reply("ss -H -ltn sport = :8787", {1, ""});  // free
    console.answers = {"INSTALL"};
    setup({"--enable-happ", "--happ-port", "8787", "--clients", ""});
    EXPECT_NE(entry.files["/etc/rer-azezodo/happ/settings.json"].bytes.find("\"port\": 8787"),
              std::string::npos);
    // Any other port is not looked into.
    entry.files[unit] = {"x", 0644};
    journal.clear();
    entry.reply("ss -H -ltn sport = :8788", {1, ""});
    // The previous run left settings for port 8787. Without them, this run sets Happ up on 8788
    // from the start.
    entry.files.erase("/etc/rer-azezodo/happ/settings.json");
    console.answers = {"INSTALL"};
    setup({"--enable-happ", "--happ-port", "8788", "--clients", ""});
    EXPECT_FALSE(has("Entry: exists " + unit));
}

TEST_F(Flows, MaintenanceActions) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::function<void()> arrange;
        std::string outcome;    // the last progress line, or the refusal
        std::string milestone;  // a journal line that must be there
    };
    const std::string unit = "/etc/systemd/system/rer-azezodo-routing.service";
    // Makes both servers ready and puts the routing unit on the entry, but leaves out awg1.conf.
    // That gap is what separates the refused switch to AWG from the one that succeeds.
    auto installed = [&] {
        installed_entry(entry);
        ready_server(exit, "Address = 172.16.61.1/24\n");
        entry.files[unit] = {"[Unit]\n", 0644};
    };
    const std::vector<Case> cases = {
        {"switch to ssh",
         {"--switch-link", "ssh"},
         installed,
         "Switched foreign transport to SSH",
         "Exit: put /etc/ssh/sshd_config.d/05-rer-azezodo-tunnel.conf"},
        {"switch to awg without awg1",
         {"--switch-link", "awg"},
         installed,
         "Cannot switch to AWG: foreign awg0 or entry awg1 is missing",
         "Exit: run " + std::string(kReady)},
        {"switch to awg",
         {"--switch-link", "awg"},
         [&] {
             installed();
             entry.files["/etc/amnezia/amneziawg/awg1.conf"] = {"[Interface]\n", 0600};
         },
         "Switched foreign transport to AWG",
         "Entry: put " + unit},
        {"switch before any installation",
         {"--switch-link", "ssh"},
         [] {},
         "Entry: cascade not installed; use a full installation first",
         "Exit: check . "},
        {"ssh socks",
         {"--enable-ssh-socks", "--socks-public-key", (home() / "id.pub").string()},
         [&] {
             installed();
             write_file(home() / "id.pub", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOpt\n");
             entry.files["/etc/ssh/sshd_config"] = {"UsePAM yes\n", 0644};
         },
         "Entry SOCKS5 ready. Client: ssh -N -D 127.0.0.1:1080 awgsocks@192.0.0.9",
         "Entry: put /home/awgsocks/.ssh/authorized_keys"},
        {"auto update before routing",
         {"--enable-auto-update"},
         [] {},
         "Cascade routing not installed on entry VPS; install it first",
         "Entry: exists " + unit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        entry.files.clear();
        exit.files.clear();
        // Cases differ only in what arrange() sets, so files and readiness go back to a fresh
        // state first. The events are cleared as well, or infos().back() could return the last
        // line of an earlier case.
        for (FakeServer* server : {&entry, &exit}) server->reply_exact(kReady, {1, ""});
        journal.clear();
        console.events.clear();
        c.arrange();
        // Success and refusal end in one string, so a case that should be refused but goes through
        // fails on the comparison, as does the reverse.
        std::string outcome;
        try {
            setup(c.args);
            outcome = infos().back();
        } catch (const Refusal& failure) {
            outcome = failure.what();
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_TRUE(has(c.milestone)) << ::testing::PrintToString(journal);
        // The exit's session is closed last in every case, after refusals as well as after
        // completed runs.
        EXPECT_EQ(journal.back(), "Exit: close");
    }
}

// Every call of a full installation fails in turn, with each failure kind: the engine stops there
// with that failure and closes both sessions.
TEST_F(Flows, BothSessionsClosedWhereverAFailureStrikes) {
    setup({});
    // The undisturbed run shows how many calls there are to hit. The two closes are taken off
    // because they are never made to fail.
    const std::size_t calls = journal.size() - 2;  // the two closes
    for (std::size_t strike = 1; strike <= calls; ++strike) {
        SCOPED_TRACE(strike);
        // New fakes for each round, since a run stopped halfway leaves files and changed replies
        // behind. They are not connected to the shared journal.
        FakeServer entry_now{"Entry", "192.0.0.9"};
        FakeServer exit_now{"Exit", "192.0.0.10"};
        std::size_t seen = 0;
        const std::exception_ptr failures[] = {std::make_exception_ptr(SshError("lost")),
                                               std::make_exception_ptr(OsError("io")),
                                               std::make_exception_ptr(Refusal("refused"))};
        for (FakeServer* server : {&entry_now, &exit_now}) {
            fresh_server(*server);
            server->fail_on(
                [&](const Call& call) {
                    // `seen` counts over both servers, so the strike number means a place in the
                    // whole run. The test for close comes first, which keeps closes out of the
                    // count. Once the count has passed the strike, no further call fails.
                    return call.kind != Call::Kind::close && ++seen == strike;
                },
                failures[strike % 3]);
        }
        // The factory has to be replaced in each round, because it refers to fakes that live only
        // for that round.
        environment.open_server = [&](SetupConsole&, const std::string& name, const std::string&,
                                      int port, const std::optional<std::string>&) {
            return std::make_unique<Lent>(name == "Entry" ? entry_now : exit_now, port);
        };
        console.answers = {"INSTALL"};
        // Rounds that got far enough have written client profiles here. Removing the folder lets
        // each round start as the first one did.
        std::filesystem::remove_all(resources() / "server" / "clients");
        try {
            setup({});
        } catch (const Error&) {
            // Where a stage tolerates the failure (a readiness probe during a reboot), the run
            // goes on; either way both sessions end closed.
        }
        // No server is skipped here, unlike in expect_closed(): even when the entry's very first
        // call fails, the exit's session must have been closed.
        for (const FakeServer* server : {&entry_now, &exit_now}) {
            EXPECT_EQ(server->transcript().back(), "close") << server->name();
            EXPECT_FALSE(server->connected()) << server->name();
        }
    }
}

TEST_F(Flows, CtrlCStopsTheRunWithAnEmptyMessage) {
    std::size_t looks = 0;
    // The first 40 looks say no and the 41st says yes, so the interruption comes in the course of
    // the run and not at its start.
    environment.interrupted = [&] { return ++looks > 40; };
    std::ostringstream err;
    EXPECT_EQ(run_command_line({"--entry", "192.0.0.9", "--exit", "192.0.0.10"}, console,
                               environment, err),
              1);
    EXPECT_EQ(err.str(), "ERROR: \n");
    expect_closed();
}

TEST_F(Flows, ChecksRunBeforeAnySessionIsOpened) {
    // One network short of the 100 that installed_entry uses, which is enough for the list to be
    // refused.
    write_file(default_list(), list_json(distinct_networks(99)));
    std::ostringstream err;
    EXPECT_EQ(run_command_line({"--entry", "192.0.0.9", "--exit", "192.0.0.10"}, console,
                               environment, err),
              1);
    // The message names the resolved path, so the expectation needs canonical() to match where the
    // list is reached through a symbolic link.
    EXPECT_EQ(err.str(), "ERROR: Invalid " + std::filesystem::canonical(default_list()).string() +
                             ": Unexpected number of networks: 99\n");
    // The factory records each session it opens, so an empty list shows that none was opened, not
    // merely that no command was sent.
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(journal.empty());
}

}  // namespace
}  // namespace quolt::setup::testing
