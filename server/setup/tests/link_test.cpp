/*
 * Tests the SSH tunnel link between an Entry and an Exit server at three depths. Tables check the
 * functions that merge login lines, read keys and judge sshd settings. The generated sshd and
 * systemd text is compared with golden files and handed to the real programs. Finally
 * install_ssh_link runs against two FakeServer objects that write to one shared journal, so the
 * order of steps across both servers can be checked. Replies have to be arranged before an
 * installation starts, and a later reply for the same command replaces the earlier one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "fake_server.hpp"
#include "fixture.hpp"
#include "quolt/errors.hpp"
#include "quolt/files.hpp"
#include "quolt/setup/link.hpp"
#include "quolt/test_support/openssh.hpp"
#include "stage_fixture.hpp"

namespace quolt::setup::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::Not;

const std::string kEntryKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEntryLinkKeyForTheTestsOnly0123456789abcdef";
const std::string kLinkLine =
    "from=\"192.0.0.9\",restrict,tunnel=\"31\",command=\"/usr/local/sbin/"
    "rer-azezodo-ssh-remote\" " +
    kEntryKey + " rer-azezodo-ssh-link";
// sshd reads the files matched by an Include in lexical order and keeps the first value it finds
// for a keyword, so a low number such as 05 lets this file win over later ones.
const std::string kDropIn = "/etc/ssh/sshd_config.d/05-rer-azezodo-tunnel.conf";
const std::string kAuthorizedKeys = "/root/.ssh/authorized_keys";
// The parts are joined with &&, so a failed restart ends the chain and its status is the one
// reported. The tests use this text both as the key for a reply and as a journal line, so it has
// to match the installer's command byte for byte.
const std::string kLinkStart =
    "systemctl daemon-reload && systemctl enable rer-azezodo-ssh.service && systemctl restart "
    "rer-azezodo-ssh.service && systemctl is-active -q rer-azezodo-ssh.service";
// What Debian 12's sshd prints for PermitRootLogin prohibit-password.
const std::string kDebianSshdT =
    "port 22\npermitrootlogin without-password\npermittunnel point-to-point\n";

TEST(AuthorizedKeys, MergeKeepsTheAdministratorsLinesAndOneLinkLine) {
    struct Case {
        std::string name;
        std::string old;
        std::string merged;
    };
    const std::string admin = "ssh-ed25519 AAAAadmin admin@laptop";
    const std::string with_options = "no-pty,from=\"198.51.100.7\" ssh-rsa AAAAB3rsa backup";
    // The table fixes what a merge may change: CRs directly before an LF, a missing final LF, and
    // earlier lines that end in the marker. A replaced link line is not edited in place. With old
    // text "A\n<old link>\r\nB\n" the result is "A\nB\n<new link>\n", so the new line goes to the
    // end. A lone LF is an empty line and is kept.
    const std::vector<Case> cases = {
        {"empty", "", kLinkLine + "\n"},
        {"lone LF", "\n", "\n" + kLinkLine + "\n"},
        {"CR LF line ends become LF", admin + "\r\n" + with_options + "\r\n",
         admin + "\n" + with_options + "\n" + kLinkLine + "\n"},
        {"no final line end", admin, admin + "\n" + kLinkLine + "\n"},
        {"empty lines stay", admin + "\n\n" + with_options + "\n",
         admin + "\n\n" + with_options + "\n" + kLinkLine + "\n"},
        {"an earlier link line of another entry and key goes",
         admin + "\nfrom=\"203.0.113.5\",restrict ssh-ed25519 AAAAold rer-azezodo-ssh-link\r\n" +
             with_options + "\n",
         admin + "\n" + with_options + "\n" + kLinkLine + "\n"},
        {"the marker must follow a blank", "ssh-ed25519 AAAAx xrer-azezodo-ssh-link\n",
         "ssh-ed25519 AAAAx xrer-azezodo-ssh-link\n" + kLinkLine + "\n"},
        {"sshd splits at LF only: FF, VT, NEL and LS stay inside a line",
         "ssh-ed25519 AAAAa a\fb\vc\xC2\x85"
         "d\xE2\x80\xA8"
         "e rer-azezodo-ssh-link-not\n",
         "ssh-ed25519 AAAAa a\fb\vc\xC2\x85"
         "d\xE2\x80\xA8"
         "e rer-azezodo-ssh-link-not\n" +
             kLinkLine + "\n"},
        {"every CR before the LF goes", admin + "\r\r\n", admin + "\n" + kLinkLine + "\n"},
        {"a CR inside a line stays", "ssh-ed25519 AAAAa a\rb\n",
         "ssh-ed25519 AAAAa a\rb\n" + kLinkLine + "\n"},
        {"bytes that are not UTF-8 stay", "ssh-ed25519 AAAAa \xff\xfe\xc3\n",
         "ssh-ed25519 AAAAa \xff\xfe\xc3\n" + kLinkLine + "\n"},
    };
    for (const auto& c : cases) {
        const std::string merged = ssh_link::merge_authorized_keys(c.old, kLinkLine);
        EXPECT_EQ(merged, c.merged) << c.name;
        // Merging an already merged file must change nothing. The installer relies on this to
        // leave authorized_keys alone on a second run, which
        // SecondRunKeepsLoginLinesAndAcceptsItsOwnTun checks.
        EXPECT_EQ(ssh_link::merge_authorized_keys(merged, kLinkLine), merged) << c.name;
    }
}

TEST(SshLinkReaders, DedicatedPublicKey) {
    struct Case {
        std::string output;
        std::optional<std::string> key;
    };
    // Leading blanks and the final line end are tolerated, but exactly one space must separate
    // type and key, and no CR or LF may sit inside the comment. So "  ssh-ed25519 AAAAC3Nz\r\n"
    // gives AAAAC3Nz, while two spaces after the type give nothing. The characters of the key are
    // checked but not its length: the first case has 13, which is no multiple of four.
    const std::vector<Case> cases = {
        {"ssh-ed25519 AAAAC3Nz+/09= root@entry\n", "AAAAC3Nz+/09="},
        {"  ssh-ed25519 AAAAC3Nz\r\n", "AAAAC3Nz"},
        {"ssh-ed25519 AAAAC3Nz comment with  blanks", "AAAAC3Nz"},
        {"ssh-ed25519 AAAAC3Nz ", "AAAAC3Nz"},
        {"ssh-rsa AAAAB3Nz root@entry", std::nullopt},
        {"ssh-ed25519", std::nullopt},
        {"ssh-ed25519 ", std::nullopt},
        {"ssh-ed25519  AAAAC3Nz", std::nullopt},
        {"ssh-ed25519\tAAAAC3Nz", std::nullopt},
        {"ssh-ed25519 AAAA*C3Nz", std::nullopt},
        {"ssh-ed25519 AAAAC3Nz a\rb", std::nullopt},
        {"ssh-ed25519 AAAAC3Nz one\nssh-ed25519 AAAAtwo", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto key = ssh_link::read_public_key(c.output);
        // Comparing two optionals catches both kinds of error: a key that should have been refused
        // and a refusal of a good key.
        EXPECT_EQ(key ? std::optional(key->base64) : std::nullopt, c.key) << c.output;
        if (key) {
            EXPECT_EQ(key->type, "ssh-ed25519");
        }
    }
}

TEST(SshLinkReaders, SshdSettingsInEffect) {
    struct Case {
        std::string output;
        bool permits;
    };
    // Both settings must be present as whole lines, in either order, and the final LF may be
    // missing. A prefix ("xpermittunnel") or a trailing blank spoils the match. The value
    // "permittunnel yes" is refused although it is wider than point-to-point. The value
    // forced-commands-only is enough, since the link's login line carries a command.
    const std::vector<Case> cases = {
        {kDebianSshdT, true},
        {"permittunnel point-to-point\npermitrootlogin prohibit-password\n", true},
        {"permittunnel point-to-point\npermitrootlogin yes", true},
        {"permittunnel point-to-point\npermitrootlogin forced-commands-only\n", true},
        {"permittunnel point-to-point\npermitrootlogin no\n", false},
        {"permittunnel yes\npermitrootlogin yes\n", false},
        {"permittunnel no\npermitrootlogin yes\n", false},
        {"permitrootlogin yes\n", false},
        {"permittunnel point-to-point\n", false},
        {"xpermittunnel point-to-point\npermitrootlogin yes\n", false},
        {"permittunnel point-to-point \npermitrootlogin yes\n", false},
        {"permittunnel point-to-point\npermitrootlogin yes-please\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ssh_link::sshd_permits_root_tunnel(c.output), c.permits) << c.output;
    }
}

// The real sshd of this machine reads the drop-in and reports what is in effect; Debian 12's
// version prints "without-password" for prohibit-password.
TEST(SshLinkFiles, DropInIsValidAndEffectiveForTheRealSshd) {
    EXPECT_EQ(ssh_link::sshd_drop_in(), golden("05-rer-azezodo-tunnel.conf"));
    test_support::TempDir folder;
    // sshd refuses to check a configuration when it can load no host key, so one is made first.
    test_support::make_ssh_key(folder.path() / "host_key");
    std::filesystem::create_directories(folder.path() / "sshd_config.d");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before sshd reads it.
    std::ofstream(folder.path() / "sshd_config.d" / "05-rer-azezodo-tunnel.conf")
        << ssh_link::sshd_drop_in();
    ::mkdir("/run/sshd", 0755);  // sshd's privilege separation folder
    struct Case {
        std::string root_login;
        bool include_drop_in;
        bool permits;
    };
    // The "no" case shows that the drop-in leaves PermitRootLogin to the administrator. The last
    // case leaves out the Include: sshd's default for PermitTunnel is no, so the check must fail
    // although root login is allowed.
    const std::vector<Case> cases = {
        {"prohibit-password", true, true},    {"yes", true, true},
        {"forced-commands-only", true, true}, {"no", true, false},
        {"prohibit-password", false, false},
    };
    for (const auto& c : cases) {
        const auto config = folder.path() / "sshd_config";
        // The Include line comes first because sshd keeps the first value of a keyword. The file
        // is truncated and rewritten for each case, so no setting carries over.
        std::ofstream(config) << (c.include_drop_in ? "Include " + folder.path().string() +
                                                          "/sshd_config.d/*.conf\n"
                                                    : "")
                              << "HostKey " << (folder.path() / "host_key").string() << "\n"
                              << "PermitRootLogin " << c.root_login << "\n";
        const auto syntax = test_support::run_program({"/usr/sbin/sshd", "-t", "-f", config});
        EXPECT_EQ(syntax.status, 0) << syntax.output;
        // With -T sshd prints the settings in effect after includes and defaults, one lower-case
        // keyword per line. That is the input sshd_permits_root_tunnel reads. A failure here ends
        // the test, as there would be no settings to judge.
        const auto effective = test_support::run_program({"/usr/sbin/sshd", "-T", "-f", config});
        ASSERT_EQ(effective.status, 0) << effective.output;
        EXPECT_EQ(ssh_link::sshd_permits_root_tunnel(effective.output), c.permits)
            << c.root_login << "\n"
            << effective.output;
    }
}

// The real sshd takes the merged file: the administrator's key still logs in, and the link key
// only from the entry address, with its forced command in place of the one asked for.
TEST(SshLinkFiles, SshdHonoursTheMergedLoginLines) {
    struct Case {
        std::string entry_ip;
        int status;
        std::string output;
    };
    // The client connects from 127.0.0.1. In the first case that address is allowed, so the forced
    // command is started; it is not installed here, so the shell names its path and returns 127.
    // In the second case the from option excludes the client, and ssh itself reports the refusal
    // with 255.
    for (const auto& c : {Case{"127.0.0.1", 127, "/usr/local/sbin/rer-azezodo-ssh-remote"},
                          Case{"192.0.0.9", 255, "Permission denied"}}) {
        test_support::Sshd sshd;
        test_support::TempDir folder;
        const auto link_key = folder.path() / "id_ed25519";
        test_support::make_ssh_key(link_key);
        const auto key = ssh_link::read_public_key(files::read(link_key.string() + ".pub"));
        // The key is dereferenced below, so the test has to stop here when it cannot be read.
        ASSERT_TRUE(key);
        const auto authorized = sshd.folder() / "authorized_keys";
        // The merge starts from the file the running sshd already uses, which holds the
        // administrator's key. The old content is read as an argument, before write_atomic
        // replaces the file.
        files::write_atomic(
            authorized,
            ssh_link::merge_authorized_keys(files::read(authorized),
                                            ssh_link::authorized_line(c.entry_ip, *key)),
            0600);
        const auto login = [&](const std::filesystem::path& identity, const std::string& command) {
            std::vector<std::string> argv = sshd.client_command(identity);
            argv.insert(argv.end(), {"-T", "root@127.0.0.1", command});
            return test_support::run_program(argv);
        };
        // This login uses a line that was in the file before the merge, so its success shows that
        // the merge kept it usable.
        const auto admin = login(sshd.client_key(), "echo admin");
        EXPECT_EQ(admin.status, 0) << admin.output;
        EXPECT_EQ(admin.output, "admin\n");
        const auto link = login(link_key, "echo asked-for");
        EXPECT_EQ(link.status, c.status) << link.output;
        EXPECT_THAT(link.output, ::testing::HasSubstr(c.output));
        // The requested command would echo this word. Its absence shows that the forced command
        // ran in its place.
        EXPECT_THAT(link.output, Not(::testing::HasSubstr("asked-for")));
    }
}

TEST(SshLinkFiles, UnitsAreTheGoldenOnesAndSystemdAcceptsThem) {
    const std::string link = ssh_link::link_unit("192.0.0.10", 2222);
    const std::string nat = ssh_link::exit_nat_unit();
    EXPECT_EQ(link, golden("rer-azezodo-ssh.service"));
    EXPECT_EQ(nat, golden("rer-azezodo-ssh-exit-nat.service"));
    // The port is written out even when it is ssh's default of 22. The option -w 31:31 asks for
    // tun31 on both ends, matching the tunnel number in the login line.
    EXPECT_THAT(ssh_link::link_unit("192.0.0.10", 22), ::testing::HasSubstr(" -p 22 -w 31:31 "));
    // An empty result means that systemd had nothing to complain about. The last list names the
    // units to check, while awg-quick@.service is supplied without being checked itself.
    EXPECT_EQ(systemd_verify({{"rer-azezodo-ssh.service", link},
                              {"rer-azezodo-ssh-exit-nat.service", nat},
                              {"awg-quick@.service", stand_in_unit()}},
                             {"/usr/local/sbin/rer-azezodo-ssh-local",
                              "/usr/local/sbin/rer-azezodo-ssh-exit-nat"},
                             {"rer-azezodo-ssh.service", "rer-azezodo-ssh-exit-nat.service"}),
              "");
}

// Holds two fake servers that answer like fresh hosts, plus one journal for both. A test changes
// replies or files, calls install() and then looks at the journal, the files and the console.
// Tests that need new servers for each round build their own and call arrange on them.
class SshLinkInstall : public ::testing::Test {
  protected:
    SshLinkInstall() { arrange(entry, exit); }

    // It is static and takes the servers as parameters, so the loops below can prepare local
    // servers that hide the members of the same names.
    static void arrange(FakeServer& entry, FakeServer& exit) {
        // Status 3 is what systemctl is-active returns for a unit that is not running. It puts the
        // installer on the first-run path, on which Entry must not have a tun31 yet.
        entry.reply_exact("systemctl is-active -q rer-azezodo-ssh.service", {3, ""});
        entry.reply_exact("cat /etc/rer-azezodo/ssh/id_ed25519.pub", {0, kEntryKey + " root@e\n"});
        exit.reply_exact("sshd -t 2>&1 && sshd -T 2>/dev/null", {0, kDebianSshdT});
        // The server's own move, so that a second run sees what the first one left.
        exit.reply_with("mv -f /root/.ssh/authorized_keys.rer-azezodo-tmp",
                        [](FakeServer& server, std::string_view) {
                            // The registered text is just the start of the command, which goes on
                            // with the target path and a chmod. Using at() makes the move throw if
                            // the installer has not staged the new file first.
                            const std::string staged = kAuthorizedKeys + ".rer-azezodo-tmp";
                            server.files[kAuthorizedKeys] = server.files.at(staged);
                            server.files.erase(staged);
                            return RunResult{0, ""};
                        });
    }

    void install() {
        // Both servers get the same vector, so lines from Entry and Exit appear in the order in
        // which they happened. The pointers are set here, so a test that bypasses install() has to
        // set them itself.
        entry.journal = &journal;
        exit.journal = &journal;
        install_ssh_link(context, entry, exit, "192.0.0.10");
    }

    // Members are initialised in the order of declaration, so console has to stand before context,
    // which is built from it.
    RecordingConsole console;
    Context context{console, staged_resources()};
    FakeServer entry{"Entry", "192.0.0.9"};
    FakeServer exit{"Exit", "192.0.0.10", 2222};
    std::vector<std::string> journal;
};

TEST_F(SshLinkInstall, FreshServersGetEveryPieceInOrder) {
    // The CR LF tells the two later copies apart: the backup must keep these exact bytes, while
    // the merged file has a plain LF.
    const std::string admin = "ssh-rsa AAAAB3admin admin@laptop\r\n";
    exit.files[kAuthorizedKeys] = {admin, 0600};
    install();
    // Content, order and number must all match, so an extra server call fails as well. The order
    // matters: tun31 is ruled out before keys are made, the backup is written before the merged
    // file is moved into place, sshd's settings are tested before the reload, and Entry starts the
    // link after Exit has its login line, drop-in and NAT unit.
    EXPECT_THAT(
        journal,
        ElementsAreArray(std::vector<std::string>{
            "Entry: check apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y "
            "openssh-client openssh-server iproute2 iptables",
            "Entry: check modprobe tun 2>/dev/null || true; test -c /dev/net/tun",
            "Exit: check apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y "
            "openssh-client openssh-server iproute2 iptables",
            "Exit: check modprobe tun 2>/dev/null || true; test -c /dev/net/tun",
            "Entry: run systemctl is-active -q rer-azezodo-ssh.service",
            "Entry: check test ! -e /sys/class/net/tun31",
            "Exit: check test ! -e /sys/class/net/tun31",
            "Entry: check install -d -m 0700 /etc/rer-azezodo/ssh",
            "Entry: check test -s /etc/rer-azezodo/ssh/id_ed25519 || ssh-keygen -q -t ed25519 -N "
            "'' -f /etc/rer-azezodo/ssh/id_ed25519",
            "Entry: check cat /etc/rer-azezodo/ssh/id_ed25519.pub",
            "Exit: host_key",
            "Entry: put /etc/rer-azezodo/ssh/known_hosts 0600",
            "Exit: check mkdir -p /usr/local/sbin; install -d -m 0700 /root/.ssh",
            "Exit: put /usr/local/sbin/rer-azezodo-ssh-remote 0750",
            "Exit: put /usr/local/sbin/rer-azezodo-ssh-exit-nat 0750",
            "Exit: run test -f /root/.ssh/authorized_keys",
            "Exit: read /root/.ssh/authorized_keys",
            "Exit: put /root/.ssh/authorized_keys.rer-azezodo-backup 0600",
            "Exit: put /root/.ssh/authorized_keys.rer-azezodo-tmp 0600",
            "Exit: check mv -f /root/.ssh/authorized_keys.rer-azezodo-tmp "
            "/root/.ssh/authorized_keys && chmod 0600 /root/.ssh/authorized_keys",
            "Exit: run test -e " + kDropIn,
            "Exit: put " + kDropIn + " 0644",
            "Exit: run sshd -t 2>&1 && sshd -T 2>/dev/null",
            "Exit: check systemctl reload ssh || systemctl reload sshd",
            "Exit: put /etc/systemd/system/rer-azezodo-ssh-exit-nat.service 0644",
            "Exit: check systemctl daemon-reload && systemctl enable --now "
            "rer-azezodo-ssh-exit-nat.service",
            "Entry: put /usr/local/sbin/rer-azezodo-ssh-local 0750",
            "Entry: put /etc/systemd/system/rer-azezodo-ssh.service 0644",
            "Entry: run " + kLinkStart,
        }));
    // OpenSSH looks up a host on a port other than 22 as [host]:port. Without the brackets and the
    // 2222, the client would not find the key for this server.
    EXPECT_EQ(entry.files.at("/etc/rer-azezodo/ssh/known_hosts").bytes,
              "[192.0.0.10]:2222 " + exit.key.type + " " + exit.key.base64 + "\n");
    EXPECT_EQ(exit.files.at(kAuthorizedKeys + ".rer-azezodo-backup").bytes, admin);
    EXPECT_EQ(exit.files.at(kAuthorizedKeys).bytes,
              "ssh-rsa AAAAB3admin admin@laptop\n" + kLinkLine + "\n");
    EXPECT_EQ(entry.files.at("/etc/systemd/system/rer-azezodo-ssh.service").bytes,
              golden("rer-azezodo-ssh.service"));
    EXPECT_EQ(exit.files.at("/usr/local/sbin/rer-azezodo-ssh-remote").bytes,
              files::read(staged_resources() / "server" / "awg-ssh-remote.sh"));
    EXPECT_EQ(exit.files.at("/usr/local/sbin/rer-azezodo-ssh-exit-nat").bytes,
              files::read(staged_resources() / "server" / "awg-ssh-exit-nat.sh"));
    EXPECT_EQ(entry.files.at("/usr/local/sbin/rer-azezodo-ssh-local").bytes,
              files::read(staged_resources() / "server" / "awg-ssh-local.sh"));
    EXPECT_EQ(exit.files.at(kDropIn).bytes, golden("05-rer-azezodo-tunnel.conf"));
    EXPECT_EQ(console.of("info"),
              (std::vector<Event>{
                  {"info", "Configuring SSH TUN (TCP) between entry and foreign VPS"},
                  {"info", "SSH TUN31 established: entry=10.253.31.1; exit=10.253.31.2"}}));
}

TEST_F(SshLinkInstall, SecondRunKeepsLoginLinesAndAcceptsItsOwnTun) {
    install();
    // The first run left its files on the fakes. This reply replaces the status 3 from arrange, so
    // the installer now sees a running link.
    entry.reply_exact("systemctl is-active -q rer-azezodo-ssh.service", {0, ""});
    // A tun31 exists now: only the running link may own it.
    entry.reply_exact("test ! -e /sys/class/net/tun31", {1, ""});
    // The journal check below names just Entry's test command, but this reply covers Exit too: the
    // first run sent the command as a check, which throws on status 1, so install() would fail if
    // it were sent again.
    exit.reply_exact("test ! -e /sys/class/net/tun31", {1, ""});
    const std::string keys = exit.files.at(kAuthorizedKeys).bytes;
    journal.clear();
    install();
    EXPECT_EQ(exit.files.at(kAuthorizedKeys).bytes, keys);
    for (const std::string absent : {"Exit: put /root/.ssh/authorized_keys.rer-azezodo-backup 0600",
                                     "Exit: put /root/.ssh/authorized_keys.rer-azezodo-tmp 0600",
                                     "Entry: check test ! -e /sys/class/net/tun31"}) {
        EXPECT_THAT(journal, Not(Contains(absent)));
    }
    // The remaining steps are repeated on purpose: the existing drop-in is read before it is
    // overwritten, sshd is reloaded and the link is restarted.
    for (const std::string& present :
         std::vector<std::string>{"Exit: read " + kDropIn, "Exit: put " + kDropIn + " 0644",
                                  "Exit: check systemctl reload ssh || systemctl reload sshd",
                                  "Entry: run " + kLinkStart}) {
        EXPECT_THAT(journal, Contains(present));
    }
}

TEST_F(SshLinkInstall, FailuresStopWhereTheyShould) {
    struct Case {
        std::string name;
        std::function<void(FakeServer& entry, FakeServer& exit)> arrange;
        std::string message;
        std::vector<std::string> absent;                    // journal lines that must not appear
        std::string last;                                   // the journal's last line
        std::optional<std::string> drop_in = std::nullopt;  // the drop-in left behind
    };
    const std::string reload = "Exit: check systemctl reload ssh || systemctl reload sshd";
    // The comment line is what marks the drop-in as the installer's own. The "unrelated drop-in"
    // case has the same setting without that line and is refused.
    const std::string old_ours = "# managed by rer-azezodo\nPermitTunnel yes\n";
    // What happens to the drop-in after a failed sshd check depends on what was there before: a
    // new one is removed with rm -f, an earlier one of ours is written back with its old bytes. In
    // both cases the reload must be missing from the journal, so the running daemon keeps its
    // settings.
    const std::vector<Case> cases = {
        {"malformed dedicated key",
         [](FakeServer& entry, FakeServer&) {
             entry.reply_exact("cat /etc/rer-azezodo/ssh/id_ed25519.pub", {0, "ssh-rsa AAAA x"});
         },
         "Invalid dedicated SSH public key generated on entry",
         {"Exit: host_key"},
         "Entry: check cat /etc/rer-azezodo/ssh/id_ed25519.pub"},
        {"a tun31 of something else",
         [](FakeServer&, FakeServer& exit) {
             exit.reply_exact("test ! -e /sys/class/net/tun31", {1, "present"});
         },
         "Exit: command failed (exit=1): test ! -e /sys/class/net/tun31\npresent",
         {},
         "Exit: check test ! -e /sys/class/net/tun31"},
        {"an unrelated drop-in",
         [](FakeServer&, FakeServer& exit) {
             exit.files[kDropIn] = {"PermitTunnel yes\n", 0644};
         },
         "Exit: refusing to overwrite unrelated sshd config " + kDropIn,
         {"Exit: put " + kDropIn + " 0644"},
         "Exit: read " + kDropIn,
         "PermitTunnel yes\n"},
        {"root login off",
         [](FakeServer&, FakeServer& exit) {
             exit.reply_exact("sshd -t 2>&1 && sshd -T 2>/dev/null",
                              {0, "permitrootlogin no\npermittunnel point-to-point\n"});
         },
         "Exit: sshd does not permit root key+TUN, or sshd_config.d is not effective. No SSH "
         "daemon "
         "reload was performed. Inspect sshd -T and sshd_config.",
         {reload},
         "Exit: check rm -f " + kDropIn},
        {"root login off, our earlier drop-in put back",
         [&](FakeServer&, FakeServer& exit) {
             exit.files[kDropIn] = {old_ours, 0644};
             // Both values come from a successful command with status 0, so the refusal rests on
             // the text alone.
             exit.reply_exact("sshd -t 2>&1 && sshd -T 2>/dev/null",
                              {0, "permitrootlogin no\npermittunnel point-to-point\n"});
         },
         "Exit: sshd does not permit root key+TUN, or sshd_config.d is not effective. No SSH "
         "daemon "
         "reload was performed. Inspect sshd -T and sshd_config.",
         {reload, "Exit: check rm -f " + kDropIn},
         "Exit: put " + kDropIn + " 0644",
         old_ours},
        {"configuration that sshd refuses",
         [](FakeServer&, FakeServer& exit) {
             // Here the status is the failure. It leads to the same message as unsuitable
             // settings, and sshd's own output is not part of that message.
             exit.reply_exact("sshd -t 2>&1 && sshd -T 2>/dev/null", {255, "line 3: Bad option"});
         },
         "Exit: sshd does not permit root key+TUN, or sshd_config.d is not effective. No SSH "
         "daemon "
         "reload was performed. Inspect sshd -T and sshd_config.",
         {reload},
         "Exit: check rm -f " + kDropIn},
        {"link that does not come up",
         [](FakeServer& entry, FakeServer&) {
             // Both outputs are cut from the front so that their ends stay visible. The start
             // output has 900 + 9 = 909 characters and the last 800 are kept, that is 791 times
             // "s" plus "start end".
             entry.reply_exact(kLinkStart, {3, std::string(900, 's') + "start end"});
             // This log has 30 + 2490 + 11 = 2531 characters and the last 2500 are kept: the "x"
             // run and one "j" go, leaving 2489 times "j" plus "journal end". The || true keeps an
             // unreadable log from hiding the real failure.
             entry.reply_exact("journalctl -u rer-azezodo-ssh.service -n 35 --no-pager || true",
                               {0, std::string(30, 'x') + std::string(2490, 'j') + "journal end"});
         },
         "SSH TUN not running. Entry log:\n" + std::string(2489, 'j') + "journal end\n" +
             std::string(791, 's') + "start end",
         {},
         "Entry: check journalctl -u rer-azezodo-ssh.service -n 35 --no-pager || true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These locals hide the fixture's members, so files, replies and journal lines of one case
        // cannot reach the next.
        RecordingConsole console;
        Context context{console, staged_resources()};
        FakeServer entry("Entry", "192.0.0.9");
        FakeServer exit("Exit", "192.0.0.10", 2222);
        std::vector<std::string> journal;
        entry.journal = exit.journal = &journal;
        arrange(entry, exit);
        // The case's own replies have to come second, because they replace those of a healthy
        // server.
        c.arrange(entry, exit);
        try {
            install_ssh_link(context, entry, exit, "192.0.0.10");
            ADD_FAILURE() << "no failure";
        } catch (const Refusal& failure) {
            EXPECT_EQ(failure.what(), c.message);
        }
        for (const auto& line : c.absent) EXPECT_THAT(journal, Not(Contains(line)));
        ASSERT_FALSE(journal.empty());
        // The last line shows where the installation stopped. The check for an empty journal
        // before it is needed because back() on an empty vector is undefined.
        EXPECT_EQ(journal.back(), c.last);
        if (c.drop_in) {
            EXPECT_EQ(exit.files.at(kDropIn).bytes, *c.drop_in);
        }
    }
}

// A failure of any server operation ends the installation with that failure, and nothing more is
// sent to either server.
TEST_F(SshLinkInstall, EveryFailureOfAServerPropagates) {
    install();
    // A successful run gives the number of operations to fail. The loop counts from 1 to that
    // number, one new installation per position. On Entry, for example, n = 3 hits the is-active
    // query, so even a command whose nonzero status is tolerated must pass on a broken connection.
    const std::size_t entry_calls = entry.calls().size();
    const std::size_t exit_calls = exit.calls().size();
    for (const bool on_entry : {true, false}) {
        for (std::size_t n = 1; n <= (on_entry ? entry_calls : exit_calls); ++n) {
            SCOPED_TRACE((on_entry ? "Entry call " : "Exit call ") + std::to_string(n));
            RecordingConsole quiet;
            Context here{quiet, staged_resources()};
            FakeServer e("Entry", "192.0.0.9");
            FakeServer x("Exit", "192.0.0.10", 2222);
            std::vector<std::string> calls;
            e.journal = x.journal = &calls;
            arrange(e, x);
            (on_entry ? e : x).fail_at(n, std::make_exception_ptr(SshError("injected")));
            try {
                install_ssh_link(here, e, x, "192.0.0.10");
                ADD_FAILURE() << "no failure";
            } catch (const SshError& failure) {
                EXPECT_STREQ(failure.what(), "injected");
            }
            // The failed call has to be the last one on its own server, and its description the
            // last line of the shared journal. The second check also covers the other server.
            const auto& failed = (on_entry ? e : x).calls().back();
            EXPECT_TRUE(failed.failed);
            EXPECT_EQ(calls.back(), (on_entry ? "Entry: " : "Exit: ") + describe(failed));
        }
    }
}

TEST_F(SshLinkInstall, ZeroPortOrMissingScriptContactsNothingFurther) {
    FakeServer zero("Exit", "192.0.0.10", 0);
    entry.journal = zero.journal = &journal;
    EXPECT_THROW(
        {
            try {
                // The inner handler checks the text and throws again, so that EXPECT_THROW still
                // sees the type of the exception.
                install_ssh_link(context, entry, zero, "192.0.0.10");
            } catch (const Refusal& failure) {
                EXPECT_STREQ(failure.what(), "SSH port cannot be zero");
                throw;
            }
        },
        Refusal);
    // The port is refused before the first command, so not even Entry has been contacted.
    EXPECT_THAT(journal, ::testing::IsEmpty());

    // An empty resource folder makes reading the scripts fail. The folder object lives until the
    // end of the test, so the path stored in context stays valid during install().
    test_support::TempDir empty;
    context.resources = empty.path();
    EXPECT_THROW(install(), OsError);
    EXPECT_THAT(journal, Not(Contains("Exit: put /usr/local/sbin/rer-azezodo-ssh-remote 0750")));
}

}  // namespace
}  // namespace quolt::setup::testing
