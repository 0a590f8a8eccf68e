#pragma once
// What the engine's tests share: a resource folder of the test's own with a valid IP-range list,
// and IP-range lists of any size.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "quolt/ip.hpp"
#include "quolt/setup/context.hpp"
#include "quolt/setup/pacer.hpp"
#include "quolt/test_support/temp_dir.hpp"

namespace quolt::setup::testing {

// `count` distinct public single-host networks: 11.0.0.1/32, 11.0.0.2/32, ...
inline std::vector<std::string> distinct_networks(std::size_t count) {
    std::vector<std::string> networks;
    for (std::uint32_t i = 1; i <= count; ++i) {
        networks.push_back(ip::format_ipv4((11u << 24) + i) + "/32");
    }
    return networks;
}

inline std::string list_json(const std::vector<std::string>& hostnames) {
    std::string text = "[";
    for (std::size_t i = 0; i < hostnames.size(); ++i) {
        text += (i ? ",\n" : "\n") + std::string(R"({"hostname": ")") + hostnames[i] +
                R"(", "ip": ""})";
    }
    return text + "\n]\n";
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Time that jumps: every pause moves the clock on at once and is recorded.
class JumpingPacer : public Pacer {
  public:
    Clock::time_point now() override { return now_; }
    void pause(std::chrono::milliseconds length) override {
        pauses.push_back(length);
        now_ += length;
    }
    std::vector<std::chrono::milliseconds> pauses;

  private:
    Clock::time_point now_{};
};

// A resource folder with server/amnezia-ip.json holding 100 networks.
class EngineTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        write_file(default_list(), list_json(distinct_networks(100)));
    }
    std::filesystem::path resources() const { return resources_.path(); }
    std::filesystem::path default_list() const {
        return resources() / "server" / "amnezia-ip.json";
    }
    Context context() { return Context{console, resources()}; }

  private:
    test_support::TempDir resources_;
};

}  // namespace quolt::setup::testing
