#pragma once
// Servers for the flows' tests and benchmark: recording fakes scripted to behave, as far as the
// engine can see, like fresh or installed Debian servers, lent to the engine through its factory.
#include <string>
#include <string_view>

#include "engine_fixture.hpp"
#include "fake_server.hpp"
#include "quolt/setup/awg_conf.hpp"
#include "quolt/setup/server.hpp"

namespace quolt::setup::testing {

inline constexpr const char* kOsRelease =
    R"(. /etc/os-release; printf "%s %s\n" "$ID" "$VERSION_ID"; id -u)";
inline constexpr const char* kAddresses = "ip -o -4 addr show scope global | awk '{print $4}'";
inline constexpr const char* kReady =
    "test -s /etc/amnezia/amneziawg/awg0.conf && systemctl is-active -q awg-quick@awg0";
inline constexpr const char* kInstaller = "bash /root/awg/install_amneziawg.sh";
inline constexpr const char* kManagerAdd = "bash /root/awg/manage_amneziawg.sh add ";
inline constexpr const char* kDigest =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Links what the stages upload from a staged resource folder (the scripts in its server/ folder,
// the device panel in apps/agent/) into `resources`, whose own files stay.
inline void link_server_files(const std::filesystem::path& staged,
                              const std::filesystem::path& resources) {
    for (const auto& file : std::filesystem::directory_iterator(staged / "server")) {
        const auto target = resources / "server" / file.path().filename();
        if (!std::filesystem::exists(target)) {
            std::filesystem::create_symlink(std::filesystem::canonical(file.path()), target);
        }
    }
    std::filesystem::create_directories(resources / "apps");
    std::filesystem::create_directory_symlink(std::filesystem::canonical(staged / "apps" / "agent"),
                                              resources / "apps" / "agent");
}

inline std::string profile_for(const std::string& host) {
    return "[Interface]\nPrivateKey = aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=\n"
           "Address = 172.16.61.2/32\nDNS = 1.1.1.1\n\n[Peer]\n"
           "PublicKey = c2VydmVyIHB1YmxpYyBrZXkgZm9yIHRoZSB0ZXN0cyE=\nEndpoint = " +
           host + ":51821\nAllowedIPs = 0.0.0.0/0\n";
}

// A fresh Debian 12 server whose installer finishes in one stage and whose client manager works,
// as far as the engine can see.
inline void fresh_server(FakeServer& server) {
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
    // A WireGuard ingress gets a key as wg prints one.
    server.reply_exact("wg genkey", {0, "UXVvbHRWUE4gd2cwIGdvbGRlbi1maWxlIGtleSAwMSE=\n"});
    // What the link and the routing stages look for.
    server.reply_exact("awg show awg1 latest-handshakes", {0, "peer=\t1700000000\n"});
    server.reply_exact("systemctl is-active -q rer-azezodo-ssh.service", {3, ""}, 1);
    server.reply_exact(
        "cat /etc/rer-azezodo/ssh/id_ed25519.pub",
        {0,
         "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEntryLinkKeyForTheTestsOnly0123456789abcdef "
         "root@entry\n"});
    server.reply("sshd -T",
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
inline void ready_server(FakeServer& server, const std::string& conf) {
    server.files[kAwgConf] = {conf, 0600};
    server.reply_exact(kReady, {0, ""});
}

// An entry server that was set up before, with its list.
inline void installed_entry(FakeServer& server) {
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

}  // namespace quolt::setup::testing
