// The panel relay's speed next to OpenSSH doing the same work against the same entry server (a
// real sshd and the real panel in network and mount namespaces of this process's own):
//   cold:  a relayed GET /api/devices on a new connection   vs  `ssh ... cat <file of that size>`
//   warm:  a relayed GET /api/devices on the kept connection vs  curl through a kept `ssh -L`
//   large: a relayed GET /api/devices (warm) of a panel with 1,000 devices, with the same curl
//          beside it for comparison.
// Each pair is measured interleaved, so that drift of the machine hits both sides alike. The
// figures are for people, never asserted. Needs root.
// Usage: relay_bench [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <quolt/base64.hpp>
#include <quolt/crypto.hpp>
#include <quolt/files.hpp>
#include <quolt/json.hpp>
#include <quolt/test_support/openssh.hpp>
#include <quolt/test_support/process.hpp>
#include <quolt/test_support/temp_dir.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "entry_host.hpp"
#include "http_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace support = quolt::test_support;
namespace testing = quolt::control::testing;
using quolt::json::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int store_devices = 1000;

struct Figures {
    double median = 0;
    double p90 = 0;
};

// Nearest-rank percentiles of times in milliseconds.
Figures figures(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    const auto rank = [&](double share) {
        const auto index =
            static_cast<std::size_t>(std::ceil(share * static_cast<double>(times.size())));
        return times[std::max<std::size_t>(index, 1) - 1];
    };
    return {rank(0.5), rank(0.9)};
}

double time_ms(const std::function<void()>& body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A base64 WireGuard-style key: 32 random bytes.
std::string random_key() {
    return quolt::base64::encode(quolt::crypto::random_bytes(32));
}

// How a filled store's devices divide among the ingresses.
struct Mix {
    int awg = 0;
    int wg = 0;
    int happ = 0;
};

class Bench {
  public:
    Bench() {
        // The service's owner token; it goes nowhere but this process's environment.
        ::setenv("QUOLT_TOKEN", owner_token_.c_str(), 1);
        // Neither side may use an agent: the relay offers the deployment's key alone.
        ::unsetenv("SSH_AUTH_SOCK");
        ::setenv("HOME", work_.path().c_str(), 1);

        quolt::control::Relaying relaying = host_.relaying();
        // The first listing of a large store has the panel derive every profile's public key.
        relaying.exchange = 180s;
        server_ = quolt::control::start(work_ / "control", work_ / "control", "127.0.0.1", 0, false,
                                        {}, {}, relaying);
        const auto stored = testing::post(server_->port(), "/api/deployments",
                                          host_.deployment("home", true).dump(), bearer());
        if (stored.status != 200)
            throw std::runtime_error("the deployment was not stored: " + stored.body);

        // curl reads the panel's bearer token from a file of the owner's alone, not its arguments.
        quolt::files::write_atomic(header_file(),
                                   "Authorization: Bearer " + host_.panel_token() + "\n", 0600);
    }

    // One relayed listing; its body.
    std::string relayed() {
        const auto reply = testing::get(server_->port(), "/api/agent/home/api/devices", bearer());
        if (reply.status != 200)
            throw std::runtime_error("the relay answered " + std::to_string(reply.status) + ": " +
                                     reply.body.substr(0, 300));
        return reply.body;
    }

    void log_out() {
        const auto done = testing::post(server_->port(), "/api/logout", "{}", bearer());
        if (done.status != 200) throw std::runtime_error("logout failed: " + done.body);
    }

    // OpenSSH's client with the deployment's key and the host key the owner accepted.
    std::vector<std::string> ssh_command() const {
        return {"ssh",
                "-F",
                "/dev/null",
                "-o",
                "BatchMode=yes",
                "-o",
                "StrictHostKeyChecking=yes",
                "-o",
                "UserKnownHostsFile=" + host_.known_hosts().string(),
                "-o",
                "IdentitiesOnly=yes",
                "-o",
                "LogLevel=ERROR",
                "-i",
                host_.client_key().string(),
                "-p",
                std::to_string(host_.ssh_port())};
    }

    // A file of exactly the relayed body's size, for OpenSSH to read on a fresh connection.
    fs::path file_like(const std::string& body) {
        const fs::path file = work_ / "reply.json";
        quolt::files::write_atomic(file, body, 0600);
        return file;
    }

    void ssh_cat(const fs::path& file, std::size_t size) {
        auto argv = ssh_command();
        argv.insert(argv.end(),
                    {std::string("root@") + testing::EntryHost::address, "cat", file.string()});
        const auto done = support::run_program(argv, 60s);
        if (done.status != 0 || done.output.size() != size)
            throw std::runtime_error("ssh cat failed (" + std::to_string(done.status) +
                                     "): " + done.output.substr(0, 300));
    }

    // A kept `ssh -L` to the panel; the port it listens on.
    int start_forward() {
        const int port = support::free_loopback_port();
        auto argv = ssh_command();
        argv.insert(argv.end(), {"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                                 std::to_string(port) + ":127.0.0.1:8787",
                                 std::string("root@") + testing::EntryHost::address});
        forward_.emplace(argv, work_ / "forward.log");
        const auto deadline = Clock::now() + 20s;
        while (true) {
            try {
                testing::Socket probe(static_cast<std::uint16_t>(port));
                return port;
            } catch (const std::runtime_error&) {
            }
            if (forward_->wait_for(0ms) || Clock::now() > deadline)
                throw std::runtime_error(
                    "the ssh forward did not start: " +
                    quolt::files::read_if_exists(work_ / "forward.log").value_or(""));
            std::this_thread::sleep_for(20ms);
        }
    }

    void curl(int port) {
        const auto done =
            support::run_program({"curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w",
                                  "%{http_code}", "-H", "@" + header_file().string(),
                                  "http://127.0.0.1:" + std::to_string(port) + "/api/devices"},
                                 70s);
        if (done.status != 0 || done.output != "200")
            throw std::runtime_error("curl failed (" + std::to_string(done.status) +
                                     "): " + done.output.substr(0, 300));
    }

    // Replaces the panel's store with `count` devices as a busy server holds them: AmneziaWG
    // devices with their profiles, WireGuard devices with keys and addresses in their /24s, Happ
    // devices with their client ids, a few of each switched off. The fixture's own "pc" is one of
    // them. Both interface subnets are /24s, so the rest are Happ devices.
    Mix fill_store(int count) {
        const fs::path root = host_.panel_folder().parent_path().parent_path();
        const fs::path profiles = root / "root" / "awg";
        const std::string server_key = random_key();
        const long long year_ago = static_cast<long long>(::time(nullptr)) - 365LL * 24 * 3600;
        const char* kinds_of_things[] = {"phone", "laptop", "tablet", "tv", "desktop", "router"};
        Json devices = Json::array();
        devices.push_back(
            Json{{"name", "pc"}, {"kind", "awg"}, {"created", year_ago}, {"enabled", true}});
        int awg = 1, wg = 0;
        for (int n = 1; n < count; ++n) {
            const std::string name = std::string(kinds_of_things[n % 6]) + "-" + std::to_string(n);
            const long long created = year_ago + n * 1800LL;
            const bool enabled = n % 7 != 3;
            Json device{{"name", name}, {"created", created}, {"enabled", enabled}};
            if (n % 4 == 1 && awg < 250) {
                ++awg;
                // After the fixture's "pc" at .2.
                const std::string address = "10.8.1." + std::to_string(awg + 1);
                const std::string profile =
                    "[Interface]\nPrivateKey = " + random_key() + "\nAddress = " + address +
                    "/32\nDNS = 1.1.1.1, 1.0.0.1\nJc = 4\nJmin = 40\nJmax = 70\nS1 = 0\nS2 = 0\n"
                    "H1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n\n[Peer]\nPublicKey = " +
                    server_key + "\nPresharedKey = " + random_key() +
                    "\nEndpoint = 192.0.0.9:51820\nAllowedIPs = 0.0.0.0/0\n"
                    "PersistentKeepalive = 25\n";
                quolt::files::write_atomic(profiles / (name + ".conf"), profile, 0600,
                                           quolt::files::Durability::no_sync);
                device["kind"] = "awg";
            } else if (n % 4 == 2 && wg < 250) {
                ++wg;
                device["kind"] = "wg";
                device["public_key"] = random_key();
                device["address"] = "10.77.0." + std::to_string(wg + 1);
            } else {
                device["kind"] = "happ";
                device["uuid"] = quolt::crypto::uuid4();
            }
            devices.push_back(std::move(device));
        }
        quolt::files::write_atomic(
            host_.panel_folder() / "devices.json",
            quolt::json::indented(Json{{"version", 1}, {"devices", devices}}) + "\n", 0600);
        return {awg, wg, count - awg - wg};
    }

  private:
    std::string bearer() const { return "Bearer " + owner_token_; }
    fs::path header_file() const { return work_ / "panel-header"; }

    const std::string owner_token_ = quolt::crypto::random_token(32);
    // Namespaces first: the service's threads start inside them.
    testing::EntryHost host_;
    support::TempDir work_;
    std::unique_ptr<quolt::control::Server> server_;
    std::optional<support::Process> forward_;
};

struct Row {
    std::string what;
    Figures f;
    std::string note;
};

void print_row(const Row& row) {
    std::printf("  %-46s %9.2f %9.2f   %s\n", row.what.c_str(), row.f.median, row.f.p90,
                row.note.c_str());
}

void print_ratio(const Figures& ours, const Figures& theirs) {
    std::printf("  %-46s %9.2f %9.2f   goal: at most 1.50\n", "ratio relay / OpenSSH",
                ours.median / theirs.median, ours.p90 / theirs.p90);
}

int run(int runs) {
    Bench bench;
    std::printf("relay_bench: %d runs per measurement, times in ms\n", runs);
    std::printf("  %-46s %9s %9s\n", "", "median", "p90");

    // Cold: each relayed request logs in again, as after a logout or an idle minute.
    std::string body = bench.relayed();
    const fs::path file = bench.file_like(body);
    for (int i = 0; i < 3; ++i) {
        bench.log_out();
        bench.relayed();
        bench.ssh_cat(file, body.size());
    }
    std::vector<double> cold_relay, cold_ssh;
    for (int i = 0; i < runs; ++i) {
        bench.log_out();
        cold_relay.push_back(time_ms([&] { bench.relayed(); }));
        cold_ssh.push_back(time_ms([&] { bench.ssh_cat(file, body.size()); }));
    }
    const Figures cold_ours = figures(cold_relay), cold_theirs = figures(cold_ssh);
    std::printf("cold connection\n");
    print_row({"relayed GET /api/devices", cold_ours, std::to_string(body.size()) + " B"});
    print_row({"ssh root@192.0.0.9 cat <file of that size>", cold_theirs, "new ssh each"});
    print_ratio(cold_ours, cold_theirs);

    // Warm: the relay's kept connection against a kept OpenSSH forward with curl.
    const int forward = bench.start_forward();
    for (int i = 0; i < 5; ++i) {
        bench.relayed();
        bench.curl(forward);
    }
    std::vector<double> warm_relay, warm_curl;
    for (int i = 0; i < runs; ++i) {
        warm_relay.push_back(time_ms([&] { bench.relayed(); }));
        warm_curl.push_back(time_ms([&] { bench.curl(forward); }));
    }
    const Figures warm_ours = figures(warm_relay), warm_theirs = figures(warm_curl);
    std::printf("kept connection\n");
    print_row({"relayed GET /api/devices", warm_ours, std::to_string(body.size()) + " B"});
    print_row({"curl through a kept ssh -L", warm_theirs, "new curl each"});
    print_ratio(warm_ours, warm_theirs);

    // A large store: the panel's listing and the relay's copy of a long reply.
    const Mix mix = bench.fill_store(store_devices);
    const auto fill_start = Clock::now();
    body = bench.relayed();  // the panel derives and remembers each profile's public key
    const double first =
        std::chrono::duration<double, std::milli>(Clock::now() - fill_start).count();
    const Json listed = quolt::json::parse(body);
    const auto& devices = listed.at("devices");
    const auto broken = std::count_if(devices.begin(), devices.end(),
                                      [](const Json& d) { return d.contains("broken"); });
    if (devices.size() != store_devices || broken != 0)
        throw std::runtime_error("the panel lists " + std::to_string(devices.size()) +
                                 " devices, " + std::to_string(broken) + " broken");
    for (int i = 0; i < 3; ++i) {
        bench.relayed();
        bench.curl(forward);
    }
    std::vector<double> large_relay, large_curl;
    std::size_t size = 0;
    for (int i = 0; i < runs; ++i) {
        large_relay.push_back(time_ms([&] { size = bench.relayed().size(); }));
        large_curl.push_back(time_ms([&] { bench.curl(forward); }));
    }
    const Figures large_ours = figures(large_relay), large_theirs = figures(large_curl);
    std::printf("1,000 devices (%d awg, %d wg, %d happ), kept connection\n", mix.awg, mix.wg,
                mix.happ);
    print_row({"relayed GET /api/devices", large_ours, std::to_string(size) + " B"});
    // Not a goal of its own: shows what the long reply costs the relay next to OpenSSH.
    print_row({"curl through a kept ssh -L", large_theirs, "for comparison"});
    std::printf("  %-46s %9.2f %9.2f\n", "ratio relay / OpenSSH",
                large_ours.median / large_theirs.median, large_ours.p90 / large_theirs.p90);
    std::printf("  %-46s %9.2f             (the panel derives the AmneziaWG public keys)\n",
                "first listing after the store was written", first);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr,
                     "relay_bench needs root: it makes network and mount namespaces for its "
                     "entry server (sshd on 192.0.0.9 and the panel)\n");
        return 2;
    }
    const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 50;
    try {
        return run(runs);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "relay_bench: %s\n", failure.what());
        return 1;
    }
}
