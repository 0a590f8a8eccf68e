/*
 * Runs configure_panel against a FakeServer and checks what it leaves there. The fake's file map
 * stands in for the disk, its transcript keeps the calls in order, and a RecordingConsole holds
 * what the operator was told. A test seeds files, runs the installation, then compares files,
 * transcript or the last message. The routing state file has to be there before a run; without it
 * the installation is refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "fixture.hpp"
#include "quolt/errors.hpp"
#include "quolt/files.hpp"
#include "quolt/setup/panel.hpp"
#include "quolt/setup/service.hpp"
#include "stage_fixture.hpp"

namespace quolt::setup::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string kToken = "/etc/rer-azezodo/panel.token";
const std::string kUnit = "/etc/systemd/system/rer-azezodo-panel.service";
const std::string kFirewall = "/usr/local/sbin/rer-azezodo-panel-firewall";

TEST(PanelFiles, GoldenUnitsThatSystemdAccepts) {
    const std::string loopback = panel::unit("127.0.0.1", false);
    const std::string vpn = panel::unit("172.16.17.1", true);
    EXPECT_EQ(loopback, golden("rer-azezodo-panel.service"));
    EXPECT_EQ(vpn, golden("rer-azezodo-panel-vpn.service"));
    // The verifier's answer is text, so comparing it with "" demands silence and prints any
    // complaint when the test fails.
    for (const auto& unit : {loopback, vpn}) {
        EXPECT_EQ(systemd_verify({{"rer-azezodo-panel.service", unit},
                                  {"awg-quick@.service", stand_in_unit()}},
                                 {kFirewall}, {"rer-azezodo-panel.service"}),
                  "");
    }
    EXPECT_EQ(panel::settings_json("192.0.0.9", "127.0.0.1"),
              R"({"endpoint": "192.0.0.9", "bind": "127.0.0.1"})");
}

// GoogleTest builds a new fixture for each test, so files left by one test never reach the next.
// The context is built from the console, which therefore has to be declared before it.
class PanelStage : public ::testing::Test {
  protected:
    PanelStage() { entry.files["/etc/rer-azezodo/state.json"] = {"{\"link\": \"awg\"}", 0600}; }

    // Reads from the same staged tree that the context is given, so the tests demand an exact copy
    // without fixing the content.
    std::string agent_file(const std::string& name) const {
        return files::read(staged_resources() / "apps" / "agent" / name);
    }

    RecordingConsole console;
    Context context{console, staged_resources()};
    FakeServer entry{"Entry", "192.0.0.9"};
};

TEST_F(PanelStage, FirstInstallationOnTheLoopback) {
    configure_panel(context, entry, false);
    // The match is exact: an extra, missing or reordered call fails. The state check precedes the
    // package installation, the panel's files precede the unit that starts them, and the unit is
    // in place before daemon-reload. The token is written because the lookup just before it finds
    // none.
    EXPECT_THAT(
        entry.transcript(),
        ElementsAreArray<std::string>({
            "exists /etc/rer-azezodo/state.json",
            "check apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y "
            "python3-qrcode python3-pil",
            "check install -d -m 0700 /opt/rer-azezodo /opt/rer-azezodo/web",
            "put /opt/rer-azezodo/panel.py 0700",
            "put /opt/rer-azezodo/happ.py 0600",
            "put /opt/rer-azezodo/web/index.html 0600",
            "put /opt/rer-azezodo/web/app.js 0600",
            "put /opt/rer-azezodo/web/app.css 0600",
            "exists " + kToken,
            "put " + kToken + " 0600",
            "put /etc/rer-azezodo/panel.json 0600",
            "put " + kUnit + " 0644",
            "check systemctl daemon-reload && systemctl enable rer-azezodo-panel && systemctl "
            "restart rer-azezodo-panel",
            "run " + serving_command("rer-azezodo-panel", 8787),
        }));
    EXPECT_EQ(entry.files["/opt/rer-azezodo/panel.py"].bytes, agent_file("panel.py"));
    EXPECT_EQ(entry.files["/opt/rer-azezodo/web/app.js"].bytes, agent_file("web/app.js"));
    const std::string token = entry.files[kToken].bytes;
    EXPECT_THAT(token, MatchesRegex("[A-Za-z0-9_-]{48}\n"));
    EXPECT_EQ(entry.files["/etc/rer-azezodo/panel.json"].bytes,
              R"({"endpoint": "192.0.0.9", "bind": "127.0.0.1"})");
    EXPECT_EQ(entry.files[kUnit].bytes, panel::unit("127.0.0.1", false));
    EXPECT_FALSE(entry.files.contains(kFirewall));

    const std::string last = console.of("info").back().text;
    EXPECT_EQ(last,
              "Panel installed at http://127.0.0.1:8787; retrieve token: ssh root@192.0.0.9 cat "
              "/etc/rer-azezodo/panel.token");
    // The first 48 characters leave out the token's newline; with it, a message that showed the
    // token in mid-line would pass unnoticed.
    for (const auto& event : console.events) {
        EXPECT_THAT(event.text, Not(HasSubstr(token.substr(0, 48))));
    }
}

// The command that reads the token works as printed: OpenSSH's client reads from it root at the
// entry server's real address and SSH port.
TEST_F(PanelStage, PrintedTokenCommandReachesTheEntryServer) {
    // Port 22 is ssh's default and is left out of the command; 2200 has to appear as -p 2200.
    for (const auto& [port, printed] : std::vector<std::pair<int, std::string>>{
             {22, "ssh root@192.0.0.9 cat /etc/rer-azezodo/panel.token"},
             {2200, "ssh -p 2200 root@192.0.0.9 cat /etc/rer-azezodo/panel.token"}}) {
        SCOPED_TRACE(port);
        FakeServer server("Entry", "192.0.0.9", port);
        server.files["/etc/rer-azezodo/state.json"] = {"{\"link\": \"awg\"}", 0600};
        RecordingConsole printed_to;
        Context here{printed_to, staged_resources()};
        configure_panel(here, server, false);
        const std::string last = printed_to.of("info").back().text;
        const std::string lead = "Panel installed at http://127.0.0.1:8787; retrieve token: ";
        // Stops here on a mismatch, because substr throws when the message is shorter than the
        // lead.
        ASSERT_TRUE(last.starts_with(lead)) << last;
        EXPECT_EQ(last.substr(lead.size()), printed);
        const auto settings = ssh_resolves(last.substr(lead.size()));
        EXPECT_EQ(settings.at("user"), "root");
        EXPECT_EQ(settings.at("hostname"), "192.0.0.9");
        EXPECT_EQ(settings.at("port"), std::to_string(port));
    }
}

TEST_F(PanelStage, TheTokenSurvivesAReinstallationUnlessItIsEmpty) {
    // This token has 50 characters where a generated one has 48, so an existing token is kept even
    // if its length differs.
    entry.files[kToken] = {"kept-token-of-an-earlier-installation-0123456789ab\n", 0600};
    configure_panel(context, entry, false);
    EXPECT_EQ(entry.files[kToken].bytes, "kept-token-of-an-earlier-installation-0123456789ab\n");
    // Equal bytes would also result from writing the same token again; this shows that nothing was
    // written.
    EXPECT_TRUE(entry.puts_to(kToken).empty());

    // The file exists but holds nothing, so its presence alone must not count as having a token.
    entry.files[kToken] = {"", 0600};
    configure_panel(context, entry, false);
    EXPECT_THAT(entry.files[kToken].bytes, MatchesRegex("[A-Za-z0-9_-]{48}\n"));
}

TEST_F(PanelStage, VpnAccessBindsToTheAmneziaWgAddressBehindTheFirewall) {
    entry.files["/etc/amnezia/amneziawg/awg0.conf"] = {
        "[Interface]\nPrivateKey = x\naddress = 172.16.17.1/24, fd00::1/64\nListenPort = 51820\n",
        0600};
    configure_panel(context, entry, true);
    EXPECT_EQ(entry.files[kFirewall].bytes,
              files::read(staged_resources() / "server" / "panel-firewall.sh"));
    EXPECT_EQ(entry.files[kFirewall].mode, 0750u);
    EXPECT_EQ(entry.files["/etc/rer-azezodo/panel.json"].bytes,
              R"({"endpoint": "192.0.0.9", "bind": "172.16.17.1"})");
    EXPECT_EQ(entry.files[kUnit].bytes, panel::unit("172.16.17.1", true));
    EXPECT_THAT(console.of("info").back().text,
                HasSubstr("Panel installed at http://172.16.17.1:8787;"));
}

TEST_F(PanelStage, RefusedBeforeAnythingIsWrittenWithoutRoutingState) {
    entry.files.erase("/etc/rer-azezodo/state.json");
    try {
        configure_panel(context, entry, false);
        // Without an exception the catch block is skipped, so a run that succeeds has to be failed
        // here.
        ADD_FAILURE() << "installed";
    } catch (const Refusal& refusal) {
        EXPECT_STREQ(refusal.what(), "Upgrade cascade routing before installing the panel");
    }
    EXPECT_THAT(entry.transcript(),
                ElementsAreArray<std::string>({"exists /etc/rer-azezodo/state.json"}));
}

}  // namespace
}  // namespace quolt::setup::testing
