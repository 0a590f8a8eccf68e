// The engine's flows end to end over two recording servers: the order of the stages across both
// servers, what happens before the operator confirms, and the sessions closed whatever happens.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "engine_fixture.hpp"
#include "fake_server.hpp"
#include "quolt/setup/awg_conf.hpp"
#include "quolt/setup/engine.hpp"
#include "quolt/setup/link_config.hpp"
#include "quolt/setup/options.hpp"
#include "stage_fixture.hpp"

namespace quolt::setup::testing {
namespace {

using Lines = std::vector<std::string>;

constexpr const char* kOsRelease =
    R"(. /etc/os-release; printf "%s %s\n" "$ID" "$VERSION_ID"; id -u)";
constexpr const char* kAddresses = "ip -o -4 addr show scope global | awk '{print $4}'";
constexpr const char* kReady =
    "test -s /etc/amnezia/amneziawg/awg0.conf && systemctl is-active -q awg-quick@awg0";
constexpr const char* kInstaller = "bash /root/awg/install_amneziawg.sh";
constexpr const char* kManagerAdd = "bash /root/awg/manage_amneziawg.sh add ";
constexpr const char* kDigest = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string profile_for(const std::string& host) {
    return "[Interface]\nPrivateKey = aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=\n"
           "Address = 172.16.61.2/32\nDNS = 1.1.1.1\n\n[Peer]\n"
           "PublicKey = c2VydmVyIHB1YmxpYyBrZXkgZm9yIHRoZSB0ZXN0cyE=\nEndpoint = " +
           host + ":51821\nAllowedIPs = 0.0.0.0/0\n";
}

// A fresh Debian 12 server whose installer finishes in one stage and whose client manager works,
// as far as the engine can see.
void fresh_server(FakeServer& server) {
    server.reply_exact(kOsRelease, {0, "debian 12\n0\n"});
    server.reply_exact(kAddresses, {0, "10.0.0.4/24\n" + server.host() + "/32\n"});
    server.reply_exact(kReady, {1, ""});
    server.reply_exact("grep -qsa 'install_amneziawg[.]sh' /proc/[0-9]*/cmdline", {1, ""});
    server.reply_with(kInstaller, [](FakeServer& self, std::string_view command) {
        auto from = command.find("--subnet=") + 9;
        std::string subnet(command.substr(from, command.find(' ', from) - from));
        self.files[kAwgConf] = {"[Interface]\nAddress = " + subnet + "\nListenPort = 1\n", 0600};
        self.reply_exact(kReady, {0, ""});
        return RunResult{0, "installed\n"};
    });
    server.reply_with(kManagerAdd, [](FakeServer& self, std::string_view command) {
        std::string name(command.substr(command.rfind(' ') + 1));
        self.files["/root/awg/" + name + ".conf"] = {profile_for("vpn.example.net"), 0600};
        self.files[kAwgConf].bytes += "[Peer]\n#_Name = " + name + "\n";
        return RunResult{0, ""};
    });
    // What the link and the routing stages look for.
    server.reply_exact("awg show awg1 latest-handshakes", {0, "peer=\t1700000000\n"});
    server.reply_exact("systemctl is-active -q rer-azezodo-ssh.service", {3, ""}, 1);
    server.reply_exact(
        "cat /etc/rer-azezodo/ssh/id_ed25519.pub",
        {0,
         "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEntryLinkKeyForTheTestsOnly0123456789abcdef "
         "root@entry\n"});
    server.reply_exact(
        "sshd -t && sshd -T 2>/dev/null",
        {0, "port 22\npermitrootlogin without-password\npermittunnel point-to-point\n"});
    server.reply_with(
        "mv -f /root/.ssh/authorized_keys.rer-azezodo-tmp", [](FakeServer& self, std::string_view) {
            auto staged = self.files.extract("/root/.ssh/authorized_keys.rer-azezodo-tmp");
            if (!staged.empty()) {
                self.files["/root/.ssh/authorized_keys"] = staged.mapped();
            }
            return RunResult{0, ""};
        });
}

// A server that runs AmneziaWG already with this awg0.conf.
void ready_server(FakeServer& server, const std::string& conf) {
    server.files[kAwgConf] = {conf, 0600};
    server.reply_exact(kReady, {0, ""});
}

// An entry server that was set up before, with its list.
void installed_entry(FakeServer& server) {
    ready_server(server, "Address = 172.16.17.1/24\n");
    server.files["/etc/rer-azezodo/amnezia-ip.json"] = {list_json(distinct_networks(100)), 0644};
}

// Lends a test's server to the engine, which closes it but does not own it, at the port that the
// engine opened.
class Lent : public Server {
  public:
    Lent(FakeServer& server, int port) : server_(server), port_(port) {}
    const std::string& name() const override { return server_.name(); }
    const std::string& host() const override { return server_.host(); }
    int port() const override { return port_; }
    void close() override { server_.close(); }
    RunResult run(std::string_view command, const RunOptions& options) override {
        return server_.run(command, options);
    }
    std::string check(std::string_view command, bool display) override {
        return server_.check(command, display);
    }
    bool exists(std::string_view path) override { return server_.exists(path); }
    void put(std::string_view path, std::string_view raw, unsigned mode) override {
        server_.put(path, raw, mode);
    }
    std::string read(std::string_view path) override { return server_.read(path); }
    void wait_online(std::chrono::milliseconds limit) override { server_.wait_online(limit); }
    HostKey host_key() override { return server_.host_key(); }

  private:
    FakeServer& server_;
    int port_;
};

class Flows : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The scripts that the stages upload, from the build's staged resources.
        for (const auto& file :
             std::filesystem::directory_iterator(staged_resources() / "server")) {
            const auto target = resources() / "server" / file.path().filename();
            if (!std::filesystem::exists(target)) {
                std::filesystem::create_symlink(std::filesystem::canonical(file.path()), target);
            }
        }
        for (FakeServer* server : {&entry, &exit}) {
            server->journal = &journal;
            fresh_server(*server);
        }
        console.answers = {"INSTALL"};
        environment.resources = resources();
        environment.installer = {"https://example.org/install_amneziawg.sh", kDigest};
        environment.pacer = &pacer;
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
        setup_main(args, console, environment);
    }

    // The position in the journal of the first line that begins with `prefix`; fails if none.
    std::size_t at(const std::string& prefix) const {
        auto found = std::find_if(journal.begin(), journal.end(), [&](const std::string& line) {
            return line.starts_with(prefix);
        });
        EXPECT_NE(found, journal.end()) << prefix;
        return std::size_t(found - journal.begin());
    }
    bool has(const std::string& prefix) const {
        return std::any_of(journal.begin(), journal.end(),
                           [&](const std::string& line) { return line.starts_with(prefix); });
    }
    void expect_closed() const {
        for (const FakeServer* server : {&entry, &exit}) {
            if (server->calls().empty()) continue;
            EXPECT_EQ(server->transcript().back(), "close") << server->name();
            EXPECT_FALSE(server->connected()) << server->name();
        }
    }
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
    const auto exit_commands = exit.commands();
    EXPECT_NE(std::find(exit_commands.begin(), exit_commands.end(),
                        std::string(kInstaller) +
                            " --yes --disallow-ipv6 --route-all --protocol=2.0 "
                            "--subnet=172.16.61.1/24 --ssh-port=2222 --port=51821 --keep-packages"),
              exit_commands.end());
    EXPECT_EQ(entry.files[kAwgConf].bytes.find("Address = 172.16.17.1/24"), 12u);
    EXPECT_EQ(entry.files["/etc/amnezia/amneziawg/awg1.conf"].bytes,
              make_link_config(profile_for("vpn.example.net"), "192.0.0.10"));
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
    console.answers = {" install"};
    try {
        setup({});
        ADD_FAILURE() << "installed";
    } catch (const Refusal& failure) {
        EXPECT_STREQ(failure.what(), "User cancelled installation");
    }
    const std::string tools = "check command -v apt-get && command -v systemctl && command -v ip";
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
        console.answers = {"INSTALL"};
        if (c.entry_conf) ready_server(entry, *c.entry_conf);
        if (c.exit_conf) ready_server(exit, *c.exit_conf);
        try {
            setup(c.extra);
            ADD_FAILURE() << "installed";
        } catch (const Refusal& failure) {
            EXPECT_EQ(failure.what(), c.refusal);
        }
        for (const auto& line : journal) {
            EXPECT_EQ(line.find(kInstaller), std::string::npos) << line;
            EXPECT_EQ(line.find(": put "), std::string::npos) << line;
        }
        for (FakeServer* server : {&entry, &exit}) {
            server->files.erase(kAwgConf);
            server->reply_exact(kReady, {1, ""});
        }
    }
}

TEST_F(Flows, UpgradeNeverContactsTheExitServer) {
    installed_entry(entry);
    entry.files["/etc/rer-azezodo/state.json"] = {R"({"link": "ssh"})", 0600};
    entry.reply_exact("systemctl is-active -q rer-azezodo-ssh.service", {0, ""});
    setup({"--upgrade-services"});
    EXPECT_EQ(exit.transcript(), Lines{"close"});
    EXPECT_NE(entry.files["/etc/systemd/system/rer-azezodo-routing.service"].bytes.find("tun31"),
              std::string::npos);
    expect_closed();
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
        for (FakeServer* server : {&entry, &exit}) server->reply_exact(kReady, {1, ""});
        journal.clear();
        console.events.clear();
        c.arrange();
        std::string outcome;
        try {
            setup(c.args);
            outcome = infos().back();
        } catch (const Refusal& failure) {
            outcome = failure.what();
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_TRUE(has(c.milestone)) << ::testing::PrintToString(journal);
        EXPECT_EQ(journal.back(), "Exit: close");
    }
}

// Every call of a full installation fails in turn, with each failure kind: the engine stops there
// with that failure and closes both sessions.
TEST_F(Flows, BothSessionsClosedWhereverAFailureStrikes) {
    setup({});
    const std::size_t calls = journal.size() - 2;  // the two closes
    for (std::size_t strike = 1; strike <= calls; ++strike) {
        SCOPED_TRACE(strike);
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
                    return call.kind != Call::Kind::close && ++seen == strike;
                },
                failures[strike % 3]);
        }
        environment.open_server = [&](SetupConsole&, const std::string& name, const std::string&,
                                      int port, const std::optional<std::string>&) {
            return std::make_unique<Lent>(name == "Entry" ? entry_now : exit_now, port);
        };
        console.answers = {"INSTALL"};
        std::filesystem::remove_all(resources() / "server" / "clients");
        try {
            setup({});
        } catch (const Error&) {
            // Where a stage tolerates the failure (a readiness probe during a reboot), the run
            // goes on; either way both sessions end closed.
        }
        for (const FakeServer* server : {&entry_now, &exit_now}) {
            EXPECT_EQ(server->transcript().back(), "close") << server->name();
            EXPECT_FALSE(server->connected()) << server->name();
        }
    }
}

TEST_F(Flows, CtrlCStopsTheRunWithAnEmptyMessage) {
    std::size_t looks = 0;
    environment.interrupted = [&] { return ++looks > 40; };
    std::ostringstream err;
    EXPECT_EQ(run_command_line({"--entry", "192.0.0.9", "--exit", "192.0.0.10"}, console,
                               environment, err),
              1);
    EXPECT_EQ(err.str(), "ERROR: \n");
    expect_closed();
}

TEST_F(Flows, ChecksRunBeforeAnySessionIsOpened) {
    write_file(default_list(), list_json(distinct_networks(99)));
    std::ostringstream err;
    EXPECT_EQ(run_command_line({"--entry", "192.0.0.9", "--exit", "192.0.0.10"}, console,
                               environment, err),
              1);
    EXPECT_EQ(err.str(), "ERROR: Invalid " + std::filesystem::canonical(default_list()).string() +
                             ": Unexpected number of networks: 99\n");
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(journal.empty());
}

}  // namespace
}  // namespace quolt::setup::testing
