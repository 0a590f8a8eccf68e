// One refresh of the window with 512 stored profiles: realistic AmneziaWG profiles, and profiles
// of almost 32 KiB each. Run by hand: build/apps/desktop/ui/bench/ui_refresh_bench
#include <benchmark/benchmark.h>

#include <QApplication>
#include <quolt/profiles.hpp>
#include <quolt/store.hpp>
#include <quolt/ui.hpp>

#include "desktop_fixture.hpp"
#include "silent_interaction.hpp"

namespace {

using namespace quolt::desktop_testing;

// A client profile as the servers hand them out: AmneziaWG parameters, a pre-shared key, DNS.
std::string realistic(int n) {
    // The last number of the address stays between 2 and 251, and each further 250 profiles raise
    // the third: n = 511 gives 10.8.2.13.
    return "[Interface]\nPrivateKey = " + key('A') + "\nAddress = 10.8." + std::to_string(n / 250) +
           "." + std::to_string(n % 250 + 2) +
           "/32\nDNS = 1.1.1.1, 1.0.0.1\n"
           "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 52\nS2 = 108\nH1 = 1245671890\nH2 = 2063147925\n"
           "H3 = 1620849003\nH4 = 1943870821\n\n[Peer]\nPublicKey = " +
           key('B') + "\nPresharedKey = " + key('C') +
           "\nEndpoint = 203.0.113.10:51820\n"
           "AllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n";
}

// The same, grown close to the size limit with long junk-packet parameters.
std::string large(int n) {
    std::string text = realistic(n);
    // Five empty lines of 12 bytes each are set aside; room / 5 rounds down, so the result does
    // not exceed 32768 bytes.
    const std::size_t room = 32768 - text.size() - 5 * std::string("I1 = <b 0x>\n").size();
    for (int i = 1; i <= 5; ++i) {
        const std::string line =
            "I" + std::to_string(i) + " = <b 0x" + std::string(room / 5, 'a') + ">\n";
        // Inserting before the line break that precedes [Peer] keeps the new lines in the
        // [Interface] section and in order; the line's own break is dropped because that one
        // follows it.
        text.insert(text.find("\n[Peer]"), "\n" + line.substr(0, line.size() - 1));
    }
    return text;
}

// Saving the profiles and building the window stay outside the timed loop. The constructor has
// already filled the list once, so each iteration measures a refill.
void refresh(benchmark::State& state, std::string (*make)(int)) {
    TempDir temp;
    quolt::ui::Settings settings;
    settings.data_folder = temp.path() / "QuoltVPN";
    settings.state.net_folder = temp.path() / "net";
    std::filesystem::create_directories(settings.state.net_folder);
    std::size_t bytes = 0;
    for (int n = 0; n < 512; ++n) {
        const std::string text = make(n);
        const std::string id =
            quolt::store::save_profile(settings.data_folder, text, "Профиль " + std::to_string(n));
        bytes += quolt::profiles::validate(text).canonical_text.size();
        // Every 64th profile counts as up, 8 of the 512.
        if (n % 64 == 0) std::filesystem::create_directories(settings.state.net_folder / id);
    }
    quolt::ui_testing::SilentInteraction interaction;
    quolt::ui::App app(settings, interaction);
    // Calls reload and not refresh, which would put a failure in the status line and let the
    // benchmark go on.
    for (auto _ : state) app.reload();
    state.counters["profile_bytes"] = static_cast<double>(bytes) / 512;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK_CAPTURE(refresh, realistic_512, realistic)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(refresh, large_512, large)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Has to be set before QApplication is built, which picks the platform then; no display is
    // needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Must exist before the benchmarks create their window, and takes Qt's own options out of argv
    // first.
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
