// Throughput of the validators on the inputs the desktop meets: a typical profile, the largest
// profile the store holds (32 KiB, in two shapes), and the largest bundle (4 MiB, 512 profiles).
#include <benchmark/benchmark.h>

#include <string>

#include "quolt/configuration.hpp"
#include "quolt/json.hpp"
#include "quolt/profiles.hpp"

namespace {

// Builds WireGuard-style profile texts from two shared fragments and times the validators on them.
// The builders append or insert the parts that vary, and the benchmarks hand the finished text to
// a timing loop, so construction is never measured. The last benchmark packs 512 such profiles
// into one JSON document and times loading it. Each benchmark also reports throughput in bytes.
const std::string head =
    "[Interface]\n"
    "PrivateKey = QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=\n"
    "Address = 10.8.1.2/32\n"
    "DNS = 1.1.1.1, 8.8.8.8\n"
    "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 68\nH1 = 1234567\nH2 = 2345678\n";
// Leaves out AllowedIPs and stays the last section, so that a builder can end the profile with its
// own list.
const std::string peer =
    "[Peer]\n"
    "PublicKey = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n"
    "Endpoint = 203.0.113.7:51820\n"
    "PersistentKeepalive = 25\n";

std::string typical_profile() { return head + peer + "AllowedIPs = 0.0.0.0/0, ::/0\n"; }

// A split-tunnel profile: AllowedIPs lists ~1700 networks.
std::string profile_with_many_networks(std::size_t size) {
    std::string text = head + peer + "AllowedIPs = 0.0.0.0/8";
    for (unsigned i = 1; text.size() + 24 < size; ++i)
        text += ", " + std::to_string(i % 224) + "." + std::to_string(i / 224 % 256) + ".0.0/16";
    return text + "\n";
}

// An AmneziaWG profile whose size is one long obfuscation value.
std::string profile_with_long_value(std::size_t size) {
    std::string text = head + peer + "AllowedIPs = 0.0.0.0/0\n";
    // Inserting before [Peer] keeps I1 in the [Interface] section. The wrapping takes 12 bytes and
    // 13 are subtracted, so 32768 yields 32767. A size under text.size() + 13 would wrap the
    // unsigned count.
    text.insert(text.find("[Peer]"), "I1 = <b 0x" + std::string(size - text.size() - 13, 'a') + ">\n");
    return text;
}

void run_validate(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(quolt::profiles::validate(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_validate_typical(benchmark::State& state) { run_validate(state, typical_profile()); }
void BM_validate_32k_networks(benchmark::State& state) {
    run_validate(state, profile_with_many_networks(32768));
}
void BM_validate_32k_long_value(benchmark::State& state) {
    run_validate(state, profile_with_long_value(32768));
}

void BM_loads_4mib_512_profiles(benchmark::State& state) {
    quolt::json::Json bundle = {{"version", 1}, {"profiles", quolt::json::Json::array()}};
    for (int i = 0; i < 512; ++i) {
        // 512 times 7800 is 3993600 bytes, which leaves about 200 KB under 4 MiB for names, JSON
        // syntax and escaped newlines.
        std::string config = profile_with_many_networks(7800);
        config.insert(config.find("[Peer]"), "H3 = " + std::to_string(i) + "\n");  // distinct ids
        bundle["profiles"].push_back({{"name", "profile " + std::to_string(i)}, {"config", config}});
    }
    const std::string text = quolt::json::compact(bundle);
    for (auto _ : state) benchmark::DoNotOptimize(quolt::configuration::loads(text, quolt::profiles::validate_fields));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    // Shows the real bundle size, which shifts with the fragments and the escaping.
    state.counters["bytes"] = static_cast<double>(text.size());
}

}  // namespace

BENCHMARK(BM_validate_typical);
BENCHMARK(BM_validate_32k_networks);
BENCHMARK(BM_validate_32k_long_value);
BENCHMARK(BM_loads_4mib_512_profiles)->Unit(benchmark::kMillisecond);
