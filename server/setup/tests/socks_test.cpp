#include "quolt/setup/socks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "fake_server.hpp"
#include "fixture.hpp"
#include "quolt/errors.hpp"
#include "quolt/files.hpp"
#include "quolt/setup/engine.hpp"
#include "quolt/setup/routing.hpp"
#include "quolt/test_support/openssh.hpp"
#include "stage_fixture.hpp"

namespace quolt::setup::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kEd25519 = "AAAAC3NzaC1lZDI1NTE5AAAAIGZha2UgaG9zdCBrZXkgZm9yIHRoZSB0ZXN0cyBvbmx5";
const std::string kRsa = "AAAAB3NzaC1yc2EAAAADAQABAAABAQDd/q+Zm0=";
const std::string kRoutingUnit = "/etc/systemd/system/rer-azezodo-routing.service";
const std::string kSocksUnit = "/etc/systemd/system/rer-azezodo-ssh-socks-routing.service";
const std::string kSocksScript = "/usr/local/sbin/rer-azezodo-ssh-socks-routing";
const std::string kConfig = "/etc/ssh/sshd_config";
const std::string kBackup = "/etc/ssh/sshd_config.rer-azezodo-backup";
const std::string kStaged = "/etc/ssh/sshd_config.rer-azezodo-tmp";
const std::string kAuthorizedKeys = "/home/awgsocks/.ssh/authorized_keys";
const std::string kAdmission = socks::admission_command();
const std::string kLiveValidation = socks::validation_command(kConfig);
const std::string kReload = "systemctl reload ssh || systemctl reload sshd";
const std::string kDebianConfig =
    "Include /etc/ssh/sshd_config.d/*.conf\nKbdInteractiveAuthentication no\nUsePAM yes\n"
    "X11Forwarding yes\nPrintMotd no\nAcceptEnv LANG LC_*\n"
    "Subsystem\tsftp\t/usr/lib/openssh/sftp-server\n";

TEST(SocksFiles, GoldenUnitAndBlockThatSystemdAccepts) {
    EXPECT_EQ(socks::managed_block(), golden("sshd-socks-block.conf"));
    EXPECT_EQ(socks::routing_unit(), golden("rer-azezodo-ssh-socks-routing.service"));
    EXPECT_EQ(systemd_verify({{"rer-azezodo-ssh-socks-routing.service", socks::routing_unit()},
                              {"rer-azezodo-routing.service", stand_in_unit()}},
                             {kSocksScript}, {"rer-azezodo-ssh-socks-routing.service"}),
              "");
}

// The unit's refusal with the real iptables and ip6tables, for an account of this machine's, in a
// network namespace of the test's own with a peer namespace behind a veth pair. Run twice after an
// administrator's blanket accept for the loopback (ufw has one), it leaves one rule per family at
// the head of OUTPUT; the account then reaches the peer and a resolver on port 53 but none of the
// namespace's own addresses, which root still reaches.
TEST(SocksFiles, LocalRefusalKeepsTheAccountOffTheServersOwnAddresses) {
    const std::string probe = R"py(
import socket, subprocess, sys

def sh(command):
    subprocess.run(["sh", "-c", command], check=True)

def listen(family, address, port):
    server = socket.socket(family, socket.SOCK_STREAM)
    if family == socket.AF_INET6:
        server.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    server.bind((address, port))
    server.listen()
    return server

CONNECT = """
import socket, sys
for target in sys.argv[1:]:
    address, port = target.rsplit(" ", 1)
    try:
        socket.create_connection((address, int(port)), timeout=3).close()
        print(target, "connected")
    except ConnectionRefusedError:
        print(target, "refused")
    except OSError as error:
        print(target, type(error).__name__)
"""
PEER = """
import socket, sys
servers = [socket.create_server(("0.0.0.0", 7000)),
           socket.create_server(("::", 7000), family=socket.AF_INET6)]
print("ready", flush=True)
sys.stdin.read()
"""
peer = subprocess.Popen(["unshare", "--net", sys.executable, "-c", PEER], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, text=True)
try:
    assert peer.stdout.readline() == "ready\n"
    sh("ip link set lo up; ip link add v0 type veth peer name v1 netns %d" % peer.pid)
    sh("ip addr add 10.9.0.1/24 dev v0; ip -6 addr add fd00:9::1/64 dev v0 nodad; ip link set v0 up")
    sh("nsenter -t %d -n sh -c 'ip link set lo up; ip addr add 10.9.0.2/24 dev v1; "
       "ip -6 addr add fd00:9::2/64 dev v1 nodad; ip link set v1 up'" % peer.pid)
    own = [listen(socket.AF_INET, "0.0.0.0", 7000), listen(socket.AF_INET6, "::", 7000),
           listen(socket.AF_INET, "127.0.0.1", 53)]
    sh("iptables -A OUTPUT -o lo -j ACCEPT; ip6tables -A OUTPUT -o lo -j ACCEPT")
    for _ in range(2):
        for command in sys.argv[1:]:
            sh(command)
    for tool in ("iptables", "ip6tables"):
        print(subprocess.run([tool, "-S", "OUTPUT"], check=True, capture_output=True,
                             text=True).stdout, end="")
    targets = ["127.0.0.1 7000", "10.9.0.1 7000", "::1 7000", "fd00:9::1 7000", "10.9.0.2 7000",
               "fd00:9::2 7000", "127.0.0.1 53"]
    for who, prefix in (("account", ["setpriv", "--reuid=nobody", "--regid=nogroup",
                                     "--clear-groups"]), ("root", [])):
        done = subprocess.run(prefix + [sys.executable, "-c", CONNECT] + targets, check=True,
                              capture_output=True, text=True, timeout=60)
        for line in done.stdout.splitlines():
            print(who, line)
finally:
    peer.stdin.close()
    peer.wait(timeout=10)
)py";
    const auto result =
        test_support::run_program({"unshare", "--net", "python3", "-c", probe,
                                   routing::local_refusal_command("iptables", "nobody"),
                                   routing::local_refusal_command("ip6tables", "nobody")},
                                  std::chrono::seconds(90));
    EXPECT_EQ(result.status, 0) << result.output;
    const std::string rule =
        "-A OUTPUT -p tcp -m tcp ! --dport 53 -m owner --uid-owner 65534 -m addrtype --dst-type "
        "LOCAL -j REJECT --reject-with tcp-reset\n";
    const std::string rules = "-P OUTPUT ACCEPT\n" + rule + "-A OUTPUT -o lo -j ACCEPT\n";
    EXPECT_EQ(result.output, rules + rules +
                                 "account 127.0.0.1 7000 refused\n"
                                 "account 10.9.0.1 7000 refused\n"
                                 "account ::1 7000 refused\n"
                                 "account fd00:9::1 7000 refused\n"
                                 "account 10.9.0.2 7000 connected\n"
                                 "account fd00:9::2 7000 connected\n"
                                 "account 127.0.0.1 53 connected\n"
                                 "root 127.0.0.1 7000 connected\n"
                                 "root 10.9.0.1 7000 connected\n"
                                 "root ::1 7000 connected\n"
                                 "root fd00:9::1 7000 connected\n"
                                 "root 10.9.0.2 7000 connected\n"
                                 "root fd00:9::2 7000 connected\n"
                                 "root 127.0.0.1 53 connected\n");
}

TEST(SocksFiles, KeyFileCheck) {
    enum class Outcome { line, refusal, invalid };
    struct Case {
        std::string name;
        std::string file;
        Outcome outcome;
        std::string expected;  // the line, or the refusal's message
    };
    const std::string expected_one =
        "Expected one ssh-ed25519/ssh-rsa/ecdsa-sha2-nistp256 .pub key";
    const std::string bad_encoding = "Invalid SSH public key encoding";
    const std::string one_line = "Public key must be a single line";
    const std::string ed25519_line =
        "restrict,port-forwarding ssh-ed25519 " + kEd25519 + " rer-azezodo-socks";
    const std::vector<Case> cases = {
        {"ssh-keygen's own line", "ssh-ed25519 " + kEd25519 + " admin@laptop\n", Outcome::line,
         ed25519_line},
        {"no comment, CR LF", "ssh-rsa " + kRsa + "\r\n", Outcome::line,
         "restrict,port-forwarding ssh-rsa " + kRsa + " rer-azezodo-socks"},
        {"long comment of many words, blanks around",
         "  \tecdsa-sha2-nistp256 " + kRsa + " " + std::string(5000, 'c') + " more words \n\n",
         Outcome::line,
         "restrict,port-forwarding ecdsa-sha2-nistp256 " + kRsa + " rer-azezodo-socks"},
        {"tabs and Unicode blanks between fields",
         "\u3000ssh-ed25519\t\u00a0" + kEd25519 +
             "\u2028\u0085"
             "comment\u2003",
         Outcome::line, ed25519_line},
        {"empty file", "", Outcome::refusal, expected_one},
        {"blanks only", " \n\t\n", Outcome::refusal, expected_one},
        {"type alone", "ssh-ed25519\n", Outcome::refusal, expected_one},
        {"unsupported type", "ssh-dss " + kRsa + "\n", Outcome::refusal, expected_one},
        {"other curve", "ecdsa-sha2-nistp384 " + kRsa + "\n", Outcome::refusal, expected_one},
        {"type in capitals", "SSH-ED25519 " + kEd25519 + "\n", Outcome::refusal, expected_one},
        {"byte order mark", "\ufeffssh-ed25519 " + kEd25519 + "\n", Outcome::refusal, expected_one},
        {"options in front", "restrict ssh-ed25519 " + kEd25519 + "\n", Outcome::refusal,
         expected_one},
        {"private key", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n",
         Outcome::refusal, expected_one},
        {"URL-safe Base64", "ssh-ed25519 AAAA-_AA\n", Outcome::refusal, bad_encoding},
        {"quote in the key data", "ssh-ed25519 AAAA\"AA\n", Outcome::refusal, bad_encoding},
        {"non-ASCII letter in the key data", "ssh-ed25519 AAAA\u00e9AA\n", Outcome::refusal,
         bad_encoding},
        {"two keys on two lines",
         "ssh-ed25519 " + kEd25519 + " one\nssh-ed25519 " + kEd25519 + " two\n", Outcome::refusal,
         one_line},
        {"CR inside the comment", "ssh-ed25519 " + kEd25519 + " a\rb\n", Outcome::refusal,
         one_line},
        {"bad key data wins over a second line", "ssh-ed25519 A*A\nx\n", Outcome::refusal,
         bad_encoding},
        {"not UTF-8", "ssh-ed25519 " + kEd25519 + " \xff\n", Outcome::invalid, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        switch (c.outcome) {
            case Outcome::line:
                EXPECT_EQ(socks::authorized_key_line(c.file), c.expected);
                break;
            case Outcome::refusal:
                try {
                    socks::authorized_key_line(c.file);
                    ADD_FAILURE() << "no refusal";
                } catch (const Refusal& failure) {
                    EXPECT_EQ(failure.what(), c.expected);
                }
                break;
            case Outcome::invalid:
                EXPECT_THROW(socks::authorized_key_line(c.file), ValidationError);
                break;
        }
    }
}

TEST(SocksFiles, SshdConfigRewrite) {
    const std::string block = socks::managed_block();
    const std::string begin(socks::kBeginMarker);
    const std::string end(socks::kEndMarker);
    const std::string old_block = begin + "Match User awgsocks\n    AllowTcpForwarding yes\n" + end;
    const std::string incomplete =
        "Entry: sshd_config has an incomplete previously managed SOCKS block";
    struct Case {
        std::string name;
        std::string config;
        std::string expected;  // the new configuration, or the refusal's message
        bool refused = false;
    };
    const std::vector<Case> cases = {
        {"Debian's own", kDebianConfig, kDebianConfig + "\n" + block},
        {"empty", "", "\n\n" + block},
        {"LFs only", "\n\n\n", "\n\n" + block},
        {"no final LF", "Port 22", "Port 22\n\n" + block},
        {"many final LFs", "Port 22\n\n\n\n", "Port 22\n\n" + block},
        {"only LFs are stripped at the end", "Port 22\r\n \n", "Port 22\r\n \n\n" + block},
        {"bytes that are not UTF-8 stay", "Banner \xff\xfe\n", "Banner \xff\xfe\n\n" + block},
        {"current block at the end stays", "Port 22\n\n" + block, "Port 22\n\n" + block},
        {"current block after two empty lines", "Port 22\n\n\n" + block, "Port 22\n\n" + block},
        {"current block without a final LF", "Port 22\n\n" + block.substr(0, block.size() - 1),
         "Port 22\n\n" + block},
        {"older block without a final LF", "Port 22\n" + old_block.substr(0, old_block.size() - 1),
         "Port 22\n\n" + block},
        {"older block replaced", "Port 22\n\n" + old_block, "Port 22\n\n" + block},
        {"block in the middle moves to the end", "Port 22\n" + old_block + "UsePAM yes\n",
         "Port 22\nUsePAM yes\n\n" + block},
        {"markers inside lines", "Port 22 " + begin + "x\nstuff " + end + "UsePAM yes",
         "Port 22 UsePAM yes\n\n" + block},
        {"markers with CR LF are no markers", "# BEGIN RER-AZEZODO-SOCKS\r\nX\r\n",
         "# BEGIN RER-AZEZODO-SOCKS\r\nX\r\n\n" + block},
        {"every block is cut", "A\n" + old_block + "B\n" + old_block + block + "C",
         "A\nB\nC\n\n" + block},
        {"a cut that joins a marker leaves it unpaired",
         "# BEGIN RER-AZEZODO-" + old_block + "SOCKS\nX\n", incomplete, true},
        {"begin marker alone", "Port 22\n" + begin + "Match User awgsocks\n", incomplete, true},
        {"end marker alone", "Port 22\n" + end, incomplete, true},
        {"end before begin", "Port 22\n" + end + "X\n" + begin, incomplete, true},
        {"two begins, one end", begin + begin + end, incomplete, true},
        {"one begin, two ends", begin + end + end, incomplete, true},
        {"nested blocks", begin + begin + end + end, incomplete, true},
        {"begin marker at the very end", "Port 22\n# BEGIN RER-AZEZODO-SOCKS", incomplete, true},
        {"end marker alone at the very end", "Port 22\n# END RER-AZEZODO-SOCKS", incomplete, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.refused) {
            const std::string rewritten = socks::with_managed_block(c.config);
            EXPECT_EQ(rewritten, c.expected);
            // Settled in one run: the next finds nothing to change.
            EXPECT_EQ(socks::with_managed_block(rewritten), rewritten);
            continue;
        }
        try {
            socks::with_managed_block(c.config);
            ADD_FAILURE() << "no refusal";
        } catch (const Refusal& failure) {
            EXPECT_EQ(failure.what(), c.expected);
        }
    }
}

// Runs `script` with a folder of the test's own mounted over /etc/ssh, in a mount namespace of
// its own: sshd reads its default configuration and host keys there, the machine's stay untouched.
test_support::ProgramResult in_ssh_folder(const std::filesystem::path& folder,
                                          const std::string& script) {
    return test_support::run_program(
        {"unshare", "--mount", "--propagation", "private", "sh", "-c",
         "mount --bind \"$1\" /etc/ssh && PATH=/usr/sbin:/usr/bin:/sbin:/bin && " + script, "sh",
         folder.string()},
        std::chrono::seconds(60));
}

// The stage's own commands on the real sshd of this machine, over each rewritten configuration.
// Where sshd takes it, the admission moves it into place, awgsocks gets the whole restriction and
// any other account keeps what the configuration gave it. Where sshd refuses the file or an
// earlier rule decides awgsocks' forwarding, the live file stays as it was, byte for byte, and the
// same file found live by a later run fails its validation with the same complaint.
TEST(SocksFiles, RealSshdAppliesTheBlockToAwgsocksAlone) {
    ::mkdir("/run/sshd", 0755);  // sshd's privilege separation folder
    const std::vector<std::string> restricted = {
        "authenticationmethods publickey",
        "pubkeyauthentication yes",
        "passwordauthentication no",
        "kbdinteractiveauthentication no",
        "allowtcpforwarding local",
        "permitopen any",
        "permittty no",
        "permittunnel no",
        "x11forwarding no",
        "allowagentforwarding no",
        "forcecommand /usr/sbin/nologin",
    };
    struct Case {
        std::string name;
        std::string base;
        bool valid;
        std::string others_forwarding;  // allowtcpforwarding for another account
        std::string complaint = {};     // what the failed validation prints
    };
    const std::vector<Case> cases = {
        {"this machine's configuration", files::read("/etc/ssh/sshd_config"), true, "yes"},
        {"an administrator's Match block at the end",
         "AllowTcpForwarding no\nMatch User admin\n    X11Forwarding no\n", true, "no"},
        {"an older block in the middle",
         "Port 22\n" + std::string(socks::kBeginMarker) +
             "Match User awgsocks\n    AllowTcpForwarding all\n" + std::string(socks::kEndMarker) +
             "PermitRootLogin prohibit-password",
         true, "yes"},
        {"a directive sshd does not know", "NoSuchDirective yes\n", false, "",
         "Bad configuration option: NoSuchDirective"},
        {"an earlier rule for awgsocks", "Match User awgsocks\n    AllowTcpForwarding no\n", false,
         "yes", "sshd does not give awgsocks AllowTcpForwarding local"},
    };
    const std::string live = std::string(socks::kSshdConfigPath);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir folder;
        test_support::make_ssh_key(folder.path() / "ssh_host_ed25519_key");
        const auto live_file = folder.path() / "sshd_config";
        const auto staged_file =
            folder.path() / std::filesystem::path(socks::kStagedPath).filename();
        const std::string rewritten = socks::with_managed_block(c.base);
        files::write_atomic(live_file, c.base, 0644);
        files::write_atomic(staged_file, rewritten, 0644);
        const auto result = in_ssh_folder(
            folder.path(), kAdmission +
                               "; echo \"admission=$?\"; sshd -T -C "
                               "user=awgsocks,host=localhost,addr=127.0.0.1; echo '== admin'; "
                               "sshd -T -C user=admin,host=localhost,addr=127.0.0.1");
        const auto split = result.output.find("== admin\n");
        ASSERT_NE(split, std::string::npos) << result.output;
        const std::string socks_user = result.output.substr(0, split);
        const std::string admin = result.output.substr(split);
        if (!c.valid) {
            EXPECT_THAT(socks_user, Not(HasSubstr("admission=0\n")));
            EXPECT_THAT(socks_user, HasSubstr(c.complaint));
            EXPECT_EQ(files::read(live_file), c.base);
            // The same file, found live by a later run.
            files::write_atomic(live_file, rewritten, 0644);
            const auto found = in_ssh_folder(folder.path(), socks::validation_command(live));
            EXPECT_NE(found.status, 0);
            EXPECT_THAT(found.output, HasSubstr(c.complaint));
            continue;
        }
        EXPECT_THAT(socks_user, HasSubstr("admission=0\n"));
        EXPECT_EQ(files::read(live_file), rewritten);
        EXPECT_FALSE(std::filesystem::exists(staged_file));
        for (const auto& line : restricted) EXPECT_THAT(socks_user, HasSubstr("\n" + line + "\n"));
        EXPECT_THAT(admin, HasSubstr("\nallowtcpforwarding " + c.others_forwarding + "\n"));
        EXPECT_THAT(admin, HasSubstr("\npermittty yes\n"));
        EXPECT_THAT(admin, Not(HasSubstr("forcecommand /usr/sbin/nologin")));
        const auto found = in_ssh_folder(folder.path(), socks::validation_command(live));
        EXPECT_EQ(found.status, 0) << found.output;
    }
}

// A real sshd with the block, applied to root (the one account a test can log in as), and the
// stage's key line: the key holder's `ssh -D` serves SOCKS5 to a local web server, and a command it
// asks for does not run.
TEST(SocksFiles, KeyHolderGetsASocksProxyAndNoCommand) {
    std::string block = socks::managed_block();
    block.replace(block.find("Match User awgsocks"), 19, "Match User root");
    std::vector<std::string> block_lines;
    for (std::size_t start = 0; start < block.size();) {
        const auto end = block.find('\n', start);
        block_lines.push_back(block.substr(start, end - start));
        start = end + 1;
    }
    test_support::Sshd sshd(block_lines);
    test_support::TempDir folder;
    const auto key = folder.path() / "socks_key";
    test_support::make_ssh_key(key);
    std::ofstream(sshd.folder() / "authorized_keys", std::ios::app)
        << socks::authorized_key_line(files::read(key.string() + ".pub")) << "\n";
    const auto ssh = [&](std::vector<std::string> arguments) {
        std::vector<std::string> argv = sshd.client_command(key);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    };

    const auto command = test_support::run_program(ssh({"-T", "root@127.0.0.1", "echo asked-for"}));
    EXPECT_NE(command.status, 0);
    EXPECT_THAT(command.output, HasSubstr("This account is currently not available"));
    EXPECT_THAT(command.output, Not(HasSubstr("asked-for")));

    std::filesystem::create_directories(folder.path() / "www");
    std::ofstream(folder.path() / "www" / "marker.txt") << "through the proxy\n";
    const std::string web_port = std::to_string(test_support::free_loopback_port());
    const std::string socks_port = std::to_string(test_support::free_loopback_port());
    test_support::Process web({"python3", "-m", "http.server", "--bind", "127.0.0.1", web_port,
                               "--directory", (folder.path() / "www").string()});
    test_support::Process proxy(ssh({"-N", "-D", "127.0.0.1:" + socks_port, "root@127.0.0.1"}));
    test_support::ProgramResult fetched{-1, ""};
    // Both listeners come up on their own time; each try fails fast until they do.
    for (int attempt = 0; attempt < 50 && fetched.status != 0; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        fetched = test_support::run_program({"curl", "-sS", "--max-time", "5", "--socks5",
                                             "127.0.0.1:" + socks_port,
                                             "http://127.0.0.1:" + web_port + "/marker.txt"});
    }
    EXPECT_EQ(fetched.status, 0) << fetched.output << sshd.log();
    EXPECT_EQ(fetched.output, "through the proxy\n");
}

// A failure's kind and message, or "none".
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& failure) {
        return std::string(failure.kind()) + ": " + failure.what();
    }
    return "none";
}

class SocksStage : public ::testing::Test {
  protected:
    SocksStage() {
        entry.journal = &journal;
        arrange(entry, &validated);
        write_key("ssh-ed25519 " + kEd25519 + " admin@laptop\n");
    }

    // What the fake's sshd says of a configuration: it refuses a directive it does not know, and
    // only our block gives awgsocks local forwarding.
    static RunResult fake_sshd(const std::string& config) {
        if (config.find("NoSuchDirective") != std::string::npos) {
            return {255, "line 1: Bad configuration option: NoSuchDirective\n"};
        }
        if (config.find(socks::managed_block()) == std::string::npos) {
            return {1, "sshd does not give awgsocks AllowTcpForwarding local\n"};
        }
        return {0, ""};
    }

    // An entry server with the routing service and Debian's configuration of the daemon. It
    // validates and moves files itself, so that they show what a real server would hold; each
    // configuration that its sshd accepted lands in `validated`.
    static void arrange(FakeServer& server, std::set<std::string>* validated = nullptr) {
        server.files[kRoutingUnit] = {golden("rer-azezodo-routing-awg.service"), 0644};
        server.files[kConfig] = {kDebianConfig, 0644};
        // Plain moves and copies act as they would on a server, whoever sends them.
        server.reply_with("mv -f " + kStaged + " " + kConfig, [](FakeServer& s, std::string_view) {
            s.files[kConfig] = s.files.at(kStaged);
            s.files.erase(kStaged);
            return RunResult{0, ""};
        });
        server.reply_with("cp -f " + kBackup + " " + kConfig, [](FakeServer& s, std::string_view) {
            s.files[kConfig].bytes = s.files.at(kBackup).bytes;
            return RunResult{0, ""};
        });
        // Added last, so that it answers the admission, which holds the move.
        server.reply_with(kAdmission, [validated](FakeServer& s, std::string_view) {
            const auto staged = s.files.find(kStaged);
            if (staged == s.files.end()) return RunResult{255, "sshd: no staged file\n"};
            const RunResult verdict = fake_sshd(staged->second.bytes);
            if (verdict.status != 0) return verdict;
            if (validated) validated->insert(staged->second.bytes);
            s.files[kConfig] = staged->second;
            s.files.erase(staged);
            return verdict;
        });
        server.reply_with(kLiveValidation, [validated](FakeServer& s, std::string_view) {
            const RunResult verdict = fake_sshd(s.files.at(kConfig).bytes);
            if (verdict.status == 0 && validated) validated->insert(s.files.at(kConfig).bytes);
            return verdict;
        });
    }

    void write_key(const std::string& text) const {
        std::ofstream(key_file, std::ios::binary) << text;
    }

    std::string configure() {
        return failure_of([&] { configure_ssh_socks(context, entry, key_file); });
    }

    RecordingConsole console;
    Context context{console, staged_resources()};
    FakeServer entry{"Entry", "192.0.0.9"};
    std::vector<std::string> journal;
    std::set<std::string> validated;
    test_support::TempDir folder;
    const std::filesystem::path key_file = folder.path() / "id_ed25519.pub";
};

const std::string kNewConfig = kDebianConfig + "\n" + socks::managed_block();

const std::string kRestartSocksRouting =
    "systemctl daemon-reload && systemctl enable rer-azezodo-ssh-socks-routing && systemctl "
    "restart rer-azezodo-ssh-socks-routing";

// The calls up to the read of the daemon's configuration.
const std::vector<std::string> kAccountAndRouting = {
    "Entry: exists " + kRoutingUnit,
    "Entry: check command -v ip6tables >/dev/null || test -z \"$(ip -6 route show default)\"",
    "Entry: check id -u awgsocks >/dev/null 2>&1 || useradd -m -U -s /usr/sbin/nologin awgsocks",
    "Entry: check passwd -l awgsocks >/dev/null 2>&1 || true; install -d -m 0700 -o awgsocks -g "
    "awgsocks /home/awgsocks/.ssh",
    "Entry: put " + kSocksScript + " 0750",
    "Entry: put " + kSocksUnit + " 0644",
    "Entry: check " + kRestartSocksRouting,
    "Entry: read " + kConfig,
};

const std::vector<std::string> kKeyInstall = {
    "Entry: put " + kAuthorizedKeys + " 0600",
    "Entry: check chown awgsocks:awgsocks " + kAuthorizedKeys,
};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST_F(SocksStage, FirstRunOpensTheAccountThenTheDaemonThenTheKey) {
    EXPECT_EQ(configure(), "none");
    EXPECT_THAT(journal, ElementsAreArray(joined(
                             {kAccountAndRouting,
                              {"Entry: put " + kBackup + " 0600", "Entry: put " + kStaged + " 0644",
                               "Entry: run " + kAdmission, "Entry: check " + kReload},
                              kKeyInstall})));
    EXPECT_EQ(entry.files.at(kSocksScript).bytes,
              files::read(staged_resources() / "server" / "awg-ssh-socks-routing.sh"));
    EXPECT_EQ(entry.files.at(kSocksUnit).bytes, golden("rer-azezodo-ssh-socks-routing.service"));
    EXPECT_EQ(entry.files.at(kConfig).bytes,
              kDebianConfig + "\n" + golden("sshd-socks-block.conf"));
    EXPECT_EQ(entry.files.at(kConfig).mode, 0644u);
    EXPECT_TRUE(validated.contains(entry.files.at(kConfig).bytes));
    EXPECT_EQ(entry.files.at(kBackup).bytes, kDebianConfig);
    EXPECT_FALSE(entry.files.contains(kStaged));
    EXPECT_EQ(entry.files.at(kAuthorizedKeys).bytes,
              "restrict,port-forwarding ssh-ed25519 " + kEd25519 + " rer-azezodo-socks\n");
    const auto restart =
        std::find_if(entry.calls().begin(), entry.calls().end(),
                     [](const Call& call) { return call.target == kRestartSocksRouting; });
    ASSERT_NE(restart, entry.calls().end());
    EXPECT_TRUE(restart->options.display);
    EXPECT_EQ(
        console.of("info"),
        (std::vector<Event>{
            {"info", "Entry: configuring restricted awgsocks SSH/SOCKS5 client access"},
            {"info", "Entry SOCKS5 ready. Client: ssh -N -D 127.0.0.1:1080 awgsocks@192.0.0.9"}}));
}

// A repeat finds the block in place, validates the file as it stands and leaves the daemon alone;
// another key replaces the key.
TEST_F(SocksStage, RepeatsChangeOnlyTheKey) {
    ASSERT_EQ(configure(), "none");
    const std::string config = entry.files.at(kConfig).bytes;
    for (const auto& [file, line] : std::vector<std::pair<std::string, std::string>>{
             {"ssh-ed25519 " + kEd25519 + " admin@laptop\n",
              "restrict,port-forwarding ssh-ed25519 " + kEd25519 + " rer-azezodo-socks\n"},
             {"ssh-rsa " + kRsa + " other@desk\n",
              "restrict,port-forwarding ssh-rsa " + kRsa + " rer-azezodo-socks\n"}}) {
        write_key(file);
        journal.clear();
        EXPECT_EQ(configure(), "none");
        EXPECT_THAT(journal,
                    ElementsAreArray(joined(
                        {kAccountAndRouting, {"Entry: run " + kLiveValidation}, kKeyInstall})));
        EXPECT_EQ(entry.files.at(kConfig).bytes, config);
        EXPECT_EQ(entry.files.at(kAuthorizedKeys).bytes, line);
    }
}

TEST_F(SocksStage, RefusalsBeforeAnythingIsWritten) {
    struct Case {
        std::string name;
        std::optional<std::string> key;  // none: no key file
        std::optional<std::string> routing_unit;
        bool ip6tables_missing;
        std::string failure;
        std::vector<std::string> calls;
    };
    const std::string good = "ssh-ed25519 " + kEd25519 + "\n";
    const std::string routing = golden("rer-azezodo-routing-awg.service");
    const std::string ip6 =
        "command -v ip6tables >/dev/null || test -z \"$(ip -6 route show default)\"";
    const std::vector<Case> cases = {
        {"no key file", std::nullopt, routing, false, "OsError", {}},
        {"key file not UTF-8",
         "ssh-ed25519 " + kEd25519 + " \xc3\n",
         routing,
         false,
         "ValidationError",
         {}},
        {"private key file",
         "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n",
         routing,
         false,
         "Refusal: Expected one ssh-ed25519/ssh-rsa/ecdsa-sha2-nistp256 .pub key",
         {}},
        {"bad key data",
         "ssh-ed25519 AAAA$AAA\n",
         routing,
         false,
         "Refusal: Invalid SSH public key encoding",
         {}},
        {"two keys", good + good, routing, false, "Refusal: Public key must be a single line", {}},
        {"routing unit missing",
         good,
         std::nullopt,
         false,
         "Refusal: First configure the cascade routing service, then enable SSH SOCKS5",
         {"exists " + kRoutingUnit}},
        {"routing unit empty",
         good,
         "",
         false,
         "Refusal: First configure the cascade routing service, then enable SSH SOCKS5",
         {"exists " + kRoutingUnit}},
        {"IPv6 route without ip6tables",
         good,
         routing,
         true,
         "Refusal: Entry: command failed (exit=1): " + ip6 + "\n",
         {"exists " + kRoutingUnit, "check " + ip6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server("Entry", "192.0.0.9");
        arrange(server);
        if (c.routing_unit) {
            server.files[kRoutingUnit].bytes = *c.routing_unit;
        } else {
            server.files.erase(kRoutingUnit);
        }
        if (c.ip6tables_missing) server.reply_exact(ip6, {1, ""});
        const auto path = folder.path() / c.name;
        if (c.key) std::ofstream(path, std::ios::binary) << *c.key;
        RecordingConsole quiet;
        Context here{quiet, staged_resources()};
        const std::string failure = failure_of([&] { configure_ssh_socks(here, server, path); });
        if (c.failure.find(':') == std::string::npos) {
            EXPECT_TRUE(failure.starts_with(c.failure + ": ")) << failure;
        } else {
            EXPECT_EQ(failure, c.failure);
        }
        EXPECT_EQ(server.transcript(), c.calls);
        EXPECT_TRUE(quiet.events.empty());
    }
}

TEST_F(SocksStage, IncompleteBlockIsRefusedAfterTheAccountAndRouting) {
    const std::string config =
        kDebianConfig + std::string(socks::kBeginMarker) + "Match User awgsocks\n";
    entry.files[kConfig] = {config, 0644};
    EXPECT_EQ(configure(),
              "Refusal: Entry: sshd_config has an incomplete previously managed SOCKS block");
    EXPECT_THAT(journal, ElementsAreArray(kAccountAndRouting));
    EXPECT_EQ(entry.files.at(kConfig).bytes, config);
}

// A configuration that sshd refuses never goes live: the old one stays, the daemon keeps running
// on it and the key is not installed. The refusal quotes the end of the validation's output, in
// characters.
TEST_F(SocksStage, FailedValidationLeavesThePreviousFileAndDoesNotReload) {
    const std::string prefix =
        "Refusal: SOCKS sshd Match rule failed validation; previous sshd_config restored: ";
    std::string long_output = "head ";
    for (int i = 0; i < 800; ++i) long_output += "\u00e9";
    std::string tail;
    for (int i = 0; i < 700; ++i) tail += "\u00e9";
    struct Case {
        RunResult validation;
        std::string quoted;
    };
    for (const auto& c : {Case{{255, "/etc/ssh/sshd_config line 9: Bad configuration option\n"},
                               "/etc/ssh/sshd_config line 9: Bad configuration option\n"},
                          Case{{1, long_output}, tail}, Case{{1, ""}, ""}}) {
        FakeServer server("Entry", "192.0.0.9");
        arrange(server);
        std::vector<std::string> calls;
        server.journal = &calls;
        server.reply_exact(kAdmission, c.validation);
        EXPECT_EQ(failure_of([&] { configure_ssh_socks(context, server, key_file); }),
                  prefix + c.quoted);
        EXPECT_THAT(calls, ElementsAreArray(joined(
                               {kAccountAndRouting,
                                {"Entry: put " + kBackup + " 0600",
                                 "Entry: put " + kStaged + " 0644", "Entry: run " + kAdmission}})));
        EXPECT_EQ(server.files.at(kConfig).bytes, kDebianConfig);
        EXPECT_EQ(server.files.at(kBackup).bytes, kDebianConfig);
        EXPECT_FALSE(server.files.contains(kAuthorizedKeys));
    }
}

// A file that holds the block already but that sshd refuses (a hand edit after an earlier run) is
// reported, not reloaded, not repaired; the key waits for a repeat on a mended file.
TEST_F(SocksStage, RepeatValidatesTheLiveFileAndReportsABrokenOne) {
    const std::string broken = socks::with_managed_block(kDebianConfig + "NoSuchDirective yes\n");
    entry.files[kConfig] = {broken, 0644};
    EXPECT_EQ(
        configure(),
        "Refusal: Entry: /etc/ssh/sshd_config holds the SOCKS block but fails validation; fix "
        "it by hand before sshd restarts: line 1: Bad configuration option: "
        "NoSuchDirective\n");
    EXPECT_THAT(journal,
                ElementsAreArray(joined({kAccountAndRouting, {"Entry: run " + kLiveValidation}})));
    EXPECT_EQ(entry.files.at(kConfig).bytes, broken);
    EXPECT_FALSE(entry.files.contains(kAuthorizedKeys));

    entry.files[kConfig] = {socks::with_managed_block(kDebianConfig), 0644};
    EXPECT_EQ(configure(), "none");
    EXPECT_TRUE(entry.files.contains(kAuthorizedKeys));
}

// A hand-edited file with several blocks, or whose last block lost its final LF, gets exactly one
// block, validated, in one run; the next run finds nothing to change.
TEST_F(SocksStage, HandEditedBlocksSettleInOneRun) {
    const std::string block = socks::managed_block();
    const std::string older = std::string(socks::kBeginMarker) +
                              "Match User awgsocks\n    AllowTcpForwarding yes\n" +
                              std::string(socks::kEndMarker);
    for (const auto& [name, config] : std::vector<std::pair<std::string, std::string>>{
             {"two blocks", kDebianConfig + older + "\n" + block},
             {"the last block without its final LF",
              kDebianConfig + "\n" + block.substr(0, block.size() - 1)},
             {"an older block without its final LF",
              kDebianConfig + older.substr(0, older.size() - 1)}}) {
        SCOPED_TRACE(name);
        entry.files[kConfig] = {config, 0644};
        validated.clear();
        journal.clear();
        ASSERT_EQ(configure(), "none");
        EXPECT_EQ(entry.files.at(kConfig).bytes, kNewConfig);
        EXPECT_TRUE(validated.contains(kNewConfig));
        EXPECT_EQ(entry.files.at(kBackup).bytes, config);
        EXPECT_THAT(journal, ::testing::Contains("Entry: check " + kReload));
        journal.clear();
        ASSERT_EQ(configure(), "none");
        EXPECT_THAT(journal,
                    ElementsAreArray(joined(
                        {kAccountAndRouting, {"Entry: run " + kLiveValidation}, kKeyInstall})));
    }
}

// Lends a fake server to the stage and cuts the run off at one call: before the call reaches the
// server, or after the server has carried it out and before its answer is back.
class CutOff : public Server {
  public:
    CutOff(FakeServer& server, std::size_t at, bool after, std::exception_ptr error)
        : server_(server), at_(at), after_(after), error_(std::move(error)) {}
    const std::string& name() const override { return server_.name(); }
    const std::string& host() const override { return server_.host(); }
    int port() const override { return server_.port(); }
    void close() override { server_.close(); }
    RunResult run(std::string_view command, const RunOptions& options) override {
        return call([&] { return server_.run(command, options); });
    }
    std::string check(std::string_view command, bool display) override {
        return call([&] { return server_.check(command, display); });
    }
    bool exists(std::string_view path) override {
        return call([&] { return server_.exists(path); });
    }
    void put(std::string_view path, std::string_view raw, unsigned mode) override {
        call([&] {
            server_.put(path, raw, mode);
            return true;
        });
    }
    std::string read(std::string_view path) override {
        return call([&] { return server_.read(path); });
    }
    void wait_online(std::chrono::milliseconds limit) override {
        call([&] {
            server_.wait_online(limit);
            return true;
        });
    }
    HostKey host_key() override {
        return call([&] { return server_.host_key(); });
    }

  private:
    template <typename Call>
    auto call(Call inner) -> decltype(inner()) {
        const bool strikes = ++count_ == at_;
        if (strikes && !after_) std::rethrow_exception(error_);
        auto result = inner();
        if (strikes) std::rethrow_exception(error_);
        return result;
    }

    FakeServer& server_;
    std::size_t at_;
    bool after_;
    std::exception_ptr error_;
    std::size_t count_ = 0;
};

// Wherever a lost connection or the operator's Ctrl-C cuts the stage off, before or after the
// server carried out the call, sshd_config on the server is the old file or a validated new one,
// never a file that sshd has not taken; and a repeat settles on the validated new file.
TEST_F(SocksStage, EveryCutOffLeavesTheOldOrAValidatedConfiguration) {
    ASSERT_EQ(configure(), "none");
    const std::size_t count = entry.calls().size();
    struct Strike {
        std::string name;
        std::exception_ptr error;
        bool after;
    };
    const std::vector<Strike> strikes = {
        {"connection lost on the way out", std::make_exception_ptr(SshError("lost")), false},
        {"connection lost on the way back", std::make_exception_ptr(SshError("lost")), true},
        {"Ctrl-C before the call", std::make_exception_ptr(Interrupted()), false},
        {"Ctrl-C after the call", std::make_exception_ptr(Interrupted()), true},
    };
    for (std::size_t n = 1; n <= count; ++n) {
        for (const auto& strike : strikes) {
            SCOPED_TRACE(strike.name + " at call " + std::to_string(n) + ": " +
                         describe(entry.calls()[n - 1]));
            FakeServer server("Entry", "192.0.0.9");
            std::set<std::string> accepted;
            arrange(server, &accepted);
            CutOff cut(server, n, strike.after, strike.error);
            EXPECT_NE(failure_of([&] { configure_ssh_socks(context, cut, key_file); }), "none");
            const std::string live = server.files.at(kConfig).bytes;
            EXPECT_TRUE(live == kDebianConfig || accepted.contains(live));

            EXPECT_EQ(failure_of([&] { configure_ssh_socks(context, server, key_file); }), "none");
            EXPECT_EQ(server.files.at(kConfig).bytes, kNewConfig);
            EXPECT_TRUE(accepted.contains(kNewConfig));
            EXPECT_TRUE(server.files.contains(kAuthorizedKeys));
        }
    }
}

// The client command printed for the owner works as printed: OpenSSH's client reads from it the
// entry server's real address and SSH port and a SOCKS5 proxy on 127.0.0.1:1080.
TEST_F(SocksStage, PrintedClientCommandReachesTheEntryServer) {
    for (const auto& [port, printed] : std::vector<std::pair<int, std::string>>{
             {22, "ssh -N -D 127.0.0.1:1080 awgsocks@192.0.0.9"},
             {2222, "ssh -N -D 127.0.0.1:1080 -p 2222 awgsocks@192.0.0.9"}}) {
        SCOPED_TRACE(port);
        FakeServer server("Entry", "192.0.0.9", port);
        arrange(server);
        RecordingConsole printed_to;
        Context here{printed_to, staged_resources()};
        ASSERT_EQ(failure_of([&] { configure_ssh_socks(here, server, key_file); }), "none");
        const std::string last = printed_to.of("info").back().text;
        const std::string lead = "Entry SOCKS5 ready. Client: ";
        ASSERT_TRUE(last.starts_with(lead)) << last;
        EXPECT_EQ(last.substr(lead.size()), printed);
        const auto settings = ssh_resolves(last.substr(lead.size()));
        EXPECT_EQ(settings.at("user"), "awgsocks");
        EXPECT_EQ(settings.at("hostname"), "192.0.0.9");
        EXPECT_EQ(settings.at("port"), std::to_string(port));
        EXPECT_EQ(settings.at("dynamicforward"), "[127.0.0.1]:1080");
        EXPECT_EQ(settings.at("sessiontype"), "none");
    }
}

// A failure of any server operation reaches the caller unchanged and ends the stage there.
TEST_F(SocksStage, EveryFailureOfTheServerPropagates) {
    ASSERT_EQ(configure(), "none");
    const std::size_t count = entry.calls().size();
    for (std::size_t n = 1; n <= count; ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + ": " + describe(entry.calls()[n - 1]));
        FakeServer server("Entry", "192.0.0.9");
        arrange(server);
        server.fail_at(n, std::make_exception_ptr(OsError("injected")));
        EXPECT_EQ(failure_of([&] { configure_ssh_socks(context, server, key_file); }),
                  "OsError: injected");
        EXPECT_EQ(server.calls().size(), n);
        EXPECT_EQ(server.files.contains(kAuthorizedKeys), n > count - 1);
    }
}

}  // namespace
}  // namespace quolt::setup::testing
