// The engine's own time in a full installation: the flow runs against two recording servers that
// answer at once, so everything measured is the engine's (the checks with the shipped IP-range
// list, the stages' text work, the local client profiles), not the servers'.
//   <build>/server/setup/bench/flows_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "flow_fixture.hpp"
#include "quolt/setup/engine.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quolt::setup;
using namespace quolt::setup::testing;

class SilentConsole : public SetupConsole {
  public:
    void info(std::string_view) override {}
    void output(std::string_view) override {}
    void error_output(std::string_view) override {}
    std::string prompt(std::string_view) override { return "INSTALL"; }
    std::string password(std::string_view) override {
        throw std::runtime_error("unexpected password question");
    }
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    quolt::test_support::TempDir resources;
    std::filesystem::create_directories(resources.path() / "server");
    link_server_files(QUOLT_STAGED_RESOURCES, resources.path());

    SilentConsole console;
    std::vector<double> whole, checks;
    std::size_t calls = 0;
    for (int run = 0; run < runs; ++run) {
        FakeServer entry{"Entry", "192.0.0.9"};
        FakeServer exit{"Exit", "192.0.0.10"};
        fresh_server(entry);
        fresh_server(exit);
        Environment environment;
        environment.resources = resources.path();
        environment.installer = {"https://example.org/install_amneziawg.sh", kDigest};
        JumpingPacer pacer;
        environment.pacer = &pacer;
        Clock::time_point opened;
        environment.open_server = [&](SetupConsole&, const std::string& name, const std::string&,
                                      int port, const std::optional<std::string>&) {
            opened = Clock::now();
            return std::make_unique<Lent>(name == "Entry" ? entry : exit, port);
        };
        const auto start = Clock::now();
        setup_main({"--entry", "192.0.0.9", "--exit", "192.0.0.10"}, console, environment);
        const auto end = Clock::now();
        whole.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        checks.push_back(std::chrono::duration<double, std::milli>(opened - start).count());
        calls = entry.calls().size() + exit.calls().size();
    }
    const double total = median(whole);
    const double before = median(checks);
    std::printf("runs: %d\n", runs);
    std::printf("full installation, engine's own time, median: %.2f ms\n", total);
    std::printf("  of which the checks before any server (list included): %.2f ms\n", before);
    std::printf("server operations per installation: %zu\n", calls);
    std::printf("engine time between server operations: %.1f us each\n",
                (total - before) * 1000.0 / double(calls));
    return 0;
}
