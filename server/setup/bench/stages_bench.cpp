// The engine's own time in the link, routing and WireGuard stages: each runs against recording
// fakes of both servers that answer at once, so what is measured is everything but the servers.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>

#include "fake_server.hpp"
#include "quolt/setup/awg_conf.hpp"
#include "quolt/setup/link.hpp"
#include "quolt/setup/routing.hpp"
#include "quolt/setup/wireguard.hpp"

namespace {

using namespace quolt::setup;
using quolt::setup::testing::FakeServer;

// Discards all output and throws on any question, so a stage that starts asking something ends the
// benchmark instead of being timed with a made-up answer.
class SilentConsole : public SetupConsole {
  public:
    void info(std::string_view) override {}
    void output(std::string_view) override {}
    void error_output(std::string_view) override {}
    std::string prompt(std::string_view) override { throw std::runtime_error("no questions"); }
    std::string confirm_host_key(std::string_view, std::string_view, std::string_view) override {
        throw std::runtime_error("no questions");
    }
    std::string password(std::string_view) override { throw std::runtime_error("no questions"); }
};

std::filesystem::path resources() {
    return std::filesystem::path(QUOLT_RESOURCE_STAGE);
}

// Both fakes are built anew in every iteration, so no pass sees files or calls left by the one
// before. Their construction and the canned replies are therefore part of the measured time.
void BM_InstallSshLink(benchmark::State& state) {
    SilentConsole console;
    Context context{console, resources()};
    for (auto _ : state) {
        FakeServer entry("Entry", "192.0.0.9");
        FakeServer exit("Exit", "192.0.0.10");
        // The link stage needs a single well-formed ed25519 public key line here, because
        // read_public_key returns nothing for other text.
        entry.reply_exact("cat /etc/rer-azezodo/ssh/id_ed25519.pub",
                          {0, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIbench root@entry\n"});
        // These two lines are what sshd_permits_root_tunnel looks for: the tunnel in effect and
        // root login by key, in the older "without-password" spelling.
        exit.reply_exact("sshd -t 2>&1 && sshd -T 2>/dev/null",
                         {0, "permitrootlogin without-password\npermittunnel point-to-point\n"});
        // An unrelated key already in the file gives merge_authorized_keys a line to preserve
        // beside the new link line.
        exit.files["/root/.ssh/authorized_keys"] = {"ssh-rsa AAAAB3admin admin\n", 0600};
        install_ssh_link(context, entry, exit, "192.0.0.10");
        // Using the call counts keeps the compiler from dropping the work as unused.
        benchmark::DoNotOptimize(entry.calls().size() + exit.calls().size());
    }
}
BENCHMARK(BM_InstallSshLink);

// Needs the entry server alone. The stage is handed the path of the shipped list, not its
// contents, so whatever it reads from the file counts in every iteration.
void BM_ConfigureRouting(benchmark::State& state) {
    SilentConsole console;
    Context context{console, resources()};
    const auto list = resources() / "server" / "amnezia-ip.json";
    for (auto _ : state) {
        FakeServer entry("Entry", "192.0.0.9");
        configure_routing(context, entry, "192.0.0.10", "172.16.17.0/24", list, Link::awg);
        benchmark::DoNotOptimize(entry.calls().size());
    }
}
BENCHMARK(BM_ConfigureRouting);

void BM_ConfigureWireGuard(benchmark::State& state) {
    SilentConsole console;
    Context context{console, resources()};
    for (auto _ : state) {
        FakeServer entry("Entry", "192.0.0.9");
        entry.files[kAwgConf] = {"[Interface]\nAddress = 172.16.17.1/24\nListenPort = 51820\n",
                                 0600};
        // A fixed reply stands in for key generation, so every iteration works on the same text.
        entry.reply_exact("wg genkey", {0, "UXVvbHRWUE4gd2cwIGdvbGRlbi1maWxlIGtleSAwMSE=\n"});
        configure_wireguard(context, entry, "10.77.0.0/24", 51822);
        benchmark::DoNotOptimize(entry.calls().size());
    }
}
BENCHMARK(BM_ConfigureWireGuard);

}  // namespace
