/*
 * Runs the preflight checks and the client profile stage against a FakeServer, which answers
 * commands with scripted replies, keeps remote files in a map and logs what it is asked. The
 * preflight tests feed in system and address listings and compare the refusal text or the exact
 * sequence of commands. The client tests let a scripted reply play the remote management script,
 * so a profile appears on the fake server, is read back and ends up under the local resources
 * folder. They then check the transcript, the local file with its permissions, and that a refusal
 * leaves no local copy.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engine_fixture.hpp"
#include "fake_server.hpp"
#include "quolt/setup/awg_conf.hpp"
#include "quolt/setup/checks.hpp"
#include "quolt/setup/clients.hpp"

namespace quolt::setup::testing {
namespace {

using Lines = std::vector<std::string>;

// The reply has the system's ID and version on one line and the numeric user id on a line after
// it. The fake matches this text exactly, so a change to the command in preflight must be repeated
// here.
constexpr const char* kOsRelease =
    R"(. /etc/os-release; printf "%s %s\n" "$ID" "$VERSION_ID"; id -u)";
constexpr const char* kTools = "command -v apt-get && command -v systemctl && command -v ip";
constexpr const char* kAddresses = "ip -o -4 addr show scope global | awk '{print $4}'";

class Preflight : public EngineTest {
  protected:
    FakeServer server{"Entry", "192.0.0.9"};
};

TEST_F(Preflight, AcceptsSupportedSystemsReachedAsRoot) {
    struct Case {
        std::string release;
        std::string refusal;  // empty: accepted
    };
    // The point release 12.5 counts as Debian 12, and extra blanks and an empty line do no harm,
    // but 120 must not pass as a longer spelling of 12. Without a version the message keeps two
    // spaces, as for almalinux. A reply of just "0" lacks the release line and is refused with the
    // root message, not as an unsupported system.
    const std::vector<Case> cases = {
        {"debian 12\n0\n", ""},
        {"  debian 12.5 \n\n0\n", ""},
        {"debian 13\n0\n", ""},
        {"ubuntu 24.04\n0\n", ""},
        {"ubuntu 26.04\n0\n", ""},
        {"ubuntu 22.04\n0\n",
         "Entry: ubuntu 22.04 unsupported. Only Debian/Ubuntu; AlmaLinux needs its own installer."},
        {"debian 11\n0\n",
         "Entry: debian 11 unsupported. Only Debian/Ubuntu; AlmaLinux needs its own installer."},
        {"debian 120\n0\n",
         "Entry: debian 120 unsupported. Only Debian/Ubuntu; AlmaLinux needs its own installer."},
        {"almalinux\n0\n",
         "Entry: almalinux  unsupported. Only Debian/Ubuntu; AlmaLinux needs its own installer."},
        {"debian 12\n1000\n", "Entry: SSH user must be root"},
        {"0\n", "Entry: SSH user must be root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        // A new host for each case keeps the transcript free of earlier calls.
        FakeServer host("Entry", "192.0.0.9");
        host.reply_exact(kOsRelease, {0, c.release});
        host.reply_exact(kAddresses, {0, "10.1.0.5/24\n192.0.0.9/32\n"});
        Context ctx = context();
        if (c.refusal.empty()) {
            EXPECT_NO_THROW(preflight(ctx, host));
            // The order is part of the check: system and user first, then the tools, then the
            // addresses. The tools command has no scripted reply, so the fake's default answer has
            // to count as success.
            EXPECT_EQ(host.transcript(),
                      (Lines{std::string("check ") + kOsRelease, std::string("check ") + kTools,
                             std::string("check ") + kAddresses}));
        } else {
            try {
                preflight(ctx, host);
                ADD_FAILURE() << "accepted";
            } catch (const Refusal& failure) {
                EXPECT_EQ(failure.what(), c.refusal);
            }
        }
    }
    // The console is shared by the whole loop. The last accepted case is ubuntu 26.04, so its line
    // must still be the newest one after the refusals that follow it.
    EXPECT_EQ(console.of("info").back().text, "Entry: ubuntu 26.04; root SSH OK");
}

TEST_F(Preflight, RefusesAnAddressThatNoInterfaceHolds) {
    server.reply_exact(kOsRelease, {0, "debian 12\n0\n"});
    server.reply_exact(kAddresses, {0, "10.1.0.5/24\n100.64.0.7/10\n"});
    Context ctx = context();
    try {
        preflight(ctx, server);
        ADD_FAILURE() << "accepted";
    } catch (const Refusal& failure) {
        EXPECT_STREQ(failure.what(),
                     "Entry: requested public IP 192.0.0.9 is not assigned to any network "
                     "interface. The article requires non-CGNAT VPSes; interface addresses: "
                     "['10.1.0.5', '100.64.0.7']");
    }
    // The new reply takes the place of the earlier one for the same command. Calling the address
    // check directly skips the system and tool checks, and an empty listing must give an empty
    // list in the message.
    server.reply_exact(kAddresses, {0, ""});
    try {
        verify_public_interface(ctx, server);
        ADD_FAILURE() << "accepted";
    } catch (const Refusal& failure) {
        EXPECT_TRUE(std::string(failure.what()).ends_with("interface addresses: []"));
    }
}

// Has a private key, a peer and an endpoint. The tv profile further down has none of these and is
// rejected.
constexpr const char* kProfile =
    "[Interface]\nPrivateKey = aGBhlL4pj42zrSDnsJAflG9jc32eoMFfiRYcmH9ze47=\n[Peer]\n"
    "Endpoint = 192.0.0.9:51820\n";

class Clients : public EngineTest {
  protected:
    Clients() {
        // The stage reads awg0.conf before it adds a client, to see whether the name is already a
        // peer there.
        entry.files[kAwgConf] = {"[Interface]\nAddress = 172.16.17.1/24\n", 0600};
        // Stands in for the management script: the last word of the command is the client name, so
        // "add pc" creates /root/awg/pc.conf and appends a peer named pc to awg0.conf.
        entry.reply_with("manage_amneziawg.sh add ",
                         [](FakeServer& server, std::string_view command) {
                             std::string name(command.substr(command.rfind(' ') + 1));
                             server.files["/root/awg/" + name + ".conf"] = {kProfile, 0600};
                             server.files[kAwgConf].bytes += "[Peer]\n#_Name = " + name + "\n";
                             return RunResult{0, ""};
                         });
    }
    std::filesystem::path local(const std::string& name) {
        return resources() / "server" / "clients" / (name + ".conf");
    }
    FakeServer entry{"Entry", "192.0.0.9"};
};

TEST_F(Clients, CreatesOnceDownloadsEachTimeAndKeepsAPrivateCopy) {
    Context ctx = context();
    add_client_and_download(ctx, entry, "pc");
    add_client_and_download(ctx, entry, "pc");
    // The first call finds no profile, so it looks through awg0.conf, runs the script and
    // downloads the result. The second finds the profile and goes straight to the download,
    // without a second peer.
    EXPECT_EQ(entry.transcript(),
              (Lines{"exists /root/awg/pc.conf", "read /etc/amnezia/amneziawg/awg0.conf",
                     "check bash /root/awg/manage_amneziawg.sh add pc", "read /root/awg/pc.conf",
                     "exists /root/awg/pc.conf", "read /root/awg/pc.conf"}));
    EXPECT_EQ(read_file(local("pc")), kProfile);
    // lstat does not follow links, so the regular file check below would fail if the local copy
    // were a symbolic link. The mask 07777 also covers the setuid, setgid and sticky bits.
    struct stat file {};
    ASSERT_EQ(::lstat(local("pc").c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(std::filesystem::status(local("pc").parent_path()).permissions(),
              std::filesystem::perms::owner_all);
    EXPECT_EQ(console.of("info").back().text, "Client profile saved: " + local("pc").string());
}

TEST_F(Clients, ReplacesALinkInsteadOfWritingThroughIt) {
    const auto outside = home() / "outside.txt";
    write_file(outside, "keep me");
    std::filesystem::create_directories(local("phone").parent_path());
    // The link sits where the profile will be saved. Opening that path for writing would change
    // outside.txt, so the stage has to put a new file in place of the link.
    std::filesystem::create_symlink(outside, local("phone"));
    Context ctx = context();
    add_client_and_download(ctx, entry, "phone");
    EXPECT_EQ(read_file(outside), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(local("phone")));
    EXPECT_EQ(read_file(local("phone")), kProfile);
}

TEST_F(Clients, RefusesWhatCannotBecomeAProfile) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string device;
        std::string message;
    };
    // The three cases stop at different points: on the name itself, after finding the peer in
    // awg0.conf, and after downloading the profile.
    const std::vector<Case> cases = {
        {"bad device name", [] {}, "1pc", "Invalid client name: '1pc'"},
        {"peer without its profile",
         [this] { entry.files[kAwgConf].bytes += "[Peer]\n#_Name = tablet\nAllowedIPs = x\n"; },
         "tablet",
         "Entry: client tablet is a peer in awg0.conf, but its profile /root/awg/tablet.conf is "
         "missing; restore the file or remove the peer with manage_amneziawg.sh remove tablet"},
        {"incomplete profile",
         [this] {
             entry.files["/root/awg/tv.conf"] = {"[Interface]\nAddress = x\n", 0600};
         },
         "tv", "Client tv: invalid generated configuration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The changes pile up on the shared entry server, so the tablet peer is still in awg0.conf
        // when tv runs. That does not matter to tv, whose profile file already exists.
        c.arrange();
        Context ctx = context();
        try {
            add_client_and_download(ctx, entry, c.device);
            ADD_FAILURE() << "accepted";
        } catch (const Refusal& failure) {
            EXPECT_EQ(failure.what(), c.message);
        }
        EXPECT_FALSE(std::filesystem::exists(local(c.device)));
    }
    // None of the three refusals may come after the management script was started, since that
    // could leave a new peer behind.
    for (const auto& command : entry.commands())
        EXPECT_EQ(command.find("manage"), std::string::npos);
}

}  // namespace
}  // namespace quolt::setup::testing
