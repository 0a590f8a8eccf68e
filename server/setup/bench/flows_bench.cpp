// The engine's own time in a full installation: the flow runs against two recording servers that
// answer at once, so everything measured is the engine's (the checks with the shipped IP-range
// list, the stages' text work, the local client profiles), not the servers'. The counter
// "per_server_operation" is the engine's time between two server operations.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "flow_fixture.hpp"
#include "quolt/setup/engine.hpp"

namespace {

using namespace quolt::setup;
using namespace quolt::setup::testing;

class SilentConsole : public SetupConsole {
  public:
    void info(std::string_view) override {}
    void output(std::string_view) override {}
    void error_output(std::string_view) override {}
    std::string prompt(std::string_view) override { return "INSTALL"; }
    std::string confirm_host_key(std::string_view, std::string_view, std::string_view) override {
        throw std::runtime_error("unexpected host-key question");
    }
    std::string password(std::string_view) override {
        throw std::runtime_error("unexpected password question");
    }
};

void BM_FullInstallation(benchmark::State& state) {
    quolt::test_support::TempDir resources;
    std::filesystem::create_directories(resources.path() / "server");
    link_server_files(QUOLT_RESOURCE_STAGE, resources.path());
    SilentConsole console;
    std::size_t operations = 0;
    for (auto _ : state) {
        FakeServer entry{"Entry", "192.0.0.9"};
        FakeServer exit{"Exit", "192.0.0.10"};
        fresh_server(entry);
        fresh_server(exit);
        JumpingPacer pacer;
        Environment environment;
        environment.resources = resources.path();
        environment.installer = {"https://example.org/install_amneziawg.sh", kDigest};
        environment.pacer = &pacer;
        environment.open_server = [&](SetupConsole&, const std::string& name, const std::string&,
                                      int port, const std::optional<std::string>&) {
            return std::make_unique<Lent>(name == "Entry" ? entry : exit, port);
        };
        setup_main({"--entry", "192.0.0.9", "--exit", "192.0.0.10"}, console, environment);
        operations += entry.calls().size() + exit.calls().size();
    }
    state.counters["server_operations"] =
        benchmark::Counter(double(operations), benchmark::Counter::kAvgIterations);
    state.counters["per_server_operation"] = benchmark::Counter(
        double(operations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FullInstallation)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
