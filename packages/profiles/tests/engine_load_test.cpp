// Canonical texts of accepted profiles go to the real WireGuard tools the way the engines take
// them: `wg-quick strip`, then `wg setconf` onto a wireguard-go interface, and each address with
// `ip address add`, all inside a network namespace of the test's own that has no route out.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quolt/profiles.hpp"
#include "quolt/test_support/process.hpp"
#include "quolt/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quolt::test_support::Process;
using quolt::test_support::run_program;

// Canonical keys and the same keys with the unused low bits of their last character set.
const std::string key_a = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
const std::string key_b = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// The last character before "=" is 9, index 61 in the Base64 alphabet, where key_b has 8, index
// 60. validate clears the two low bits, 61 to 60, so this key must come out as key_b.
const std::string key_b_low_bits = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=";

// interface_lines must be empty or end in a newline, or "[Peer]" would join its last line and be
// read as part of a value.
std::string profile(const std::string& interface_lines, const std::string& peer_lines) {
    return "[Interface]\nPrivateKey = " + key_a + "\n" + interface_lines + "[Peer]\n" + peer_lines;
}

const std::string peer =
    "PublicKey = " + key_b + "\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 10.8.0.0/24, fd00::/64\n";
const std::string address = "Address = 10.8.0.2/32, fd00::2/128\n";

bool have(const char* program) {
    return run_program({"sh", "-c", std::string("command -v ") + program}).status == 0;
}

class EngineLoad : public testing::Test {
  protected:
    // GTEST_SKIP and a failed ASSERT both return from here and keep the test body from running,
    // but TearDown still runs, so it must cope with a setup that is only half made.
    void SetUp() override {
        if (geteuid() != 0 || !have("ip") || !have("wg") || !have("wg-quick") ||
            !have("wireguard-go"))
            GTEST_SKIP() << "needs root, iproute2, wireguard-tools and wireguard-go";
        ASSERT_EQ(run_program({"ip", "netns", "add", namespace_}).status, 0);
        // -f keeps wireguard-go in the foreground, so engine_ holds the process itself and can
        // stop it; a daemon would detach from it and go on running.
        engine_.emplace(std::vector<std::string>{"ip", "netns", "exec", namespace_, "wireguard-go",
                                                 "-f", interface_},
                        temp_.path() / "wireguard-go.log");
        // The interface appears some time after the process starts: up to 100 polls with 50 ms
        // between them, so about five seconds plus the time of the ip calls.
        for (int i = 0; i < 100 && !interface_present(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(interface_present()) << "wireguard-go made no interface";
    }

    void TearDown() override {
        // engine_ is empty when SetUp skipped or could not make the namespace; the deletion below
        // then fails, which is why its status is not checked.
        if (engine_) engine_->stop();
        run_program({"ip", "netns", "del", namespace_});
    }

    bool interface_present() {
        return in_namespace({"ip", "link", "show", interface_}).status == 0;
    }

    quolt::test_support::ProgramResult in_namespace(std::vector<std::string> command) {
        command.insert(command.begin(), {"ip", "netns", "exec", namespace_});
        return run_program(command);
    }

    // Loads a canonical text as wg-quick would: the WireGuard part through `wg setconf`, the
    // addresses through `ip address add`. Returns what went wrong, or nothing.
    std::string load(const quolt::profiles::TunnelProfile& profile) {
        // wg-quick takes the file name before ".conf" as an interface name of at most 15
        // characters; "quolt" and 8 hex digits make 13.
        const fs::path file = temp_.path() / (profile.profile_id + ".conf");
        std::ofstream(file, std::ios::binary) << profile.canonical_text;
        const auto stripped = run_program({"wg-quick", "strip", file.string()});
        if (stripped.status != 0) return "wg-quick strip: " + stripped.output;
        const fs::path wg_file = temp_.path() / "stripped.conf";
        std::ofstream(wg_file, std::ios::binary) << stripped.output;
        const auto set = in_namespace({"wg", "setconf", interface_, wg_file.string()});
        if (set.status != 0) return "wg setconf: " + set.output;

        // The Address line's items (its key in any letter case), as wg-quick hands them to
        // `ip address add`.
        const std::string& text = profile.canonical_text;
        // Lowering byte by byte keeps every character in its place, so an offset found in this
        // copy also holds in the original text.
        std::string lower = text;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t line = lower.find("\naddress = ");
        if (line == std::string::npos) return "no Address line";
        // 11 is the length of "\naddress = ". The newline is there to match because the
        // [Interface] header comes before every directive.
        const std::size_t start = line + 11;
        std::string items = text.substr(start, text.find('\n', start) - start);
        std::string failures;
        for (std::size_t at = 0; at <= items.size();) {
            std::size_t comma = items.find(',', at);
            if (comma == std::string::npos) comma = items.size();
            std::string item = items.substr(at, comma - at);
            item.erase(0, item.find_first_not_of(' '));
            item.erase(item.find_last_not_of(' ') + 1);
            const auto added = in_namespace({"ip", "address", "add", item, "dev", interface_});
            // Collected rather than returned, so that the remaining addresses are tried and the
            // flush below still runs.
            if (added.status != 0) failures += "ip address add " + item + ": " + added.output;
            at = comma + 1;
        }
        in_namespace({"ip", "address", "flush", "dev", interface_});
        return failures;
    }

    // Declared before engine_ and so destroyed after it: the log of the process lies in this
    // directory.
    quolt::test_support::TempDir temp_;
    const std::string namespace_ = "quolt-load-" + std::to_string(getpid());
    // Linux allows 15 characters in an interface name; the remainder keeps this one to ten at
    // most, as process 4194303 gives qload94303.
    const std::string interface_ = "qload" + std::to_string(getpid() % 100000);
    std::optional<Process> engine_;
};

TEST_F(EngineLoad, CanonicalTextsOfAcceptedProfilesLoad) {
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"plain", profile(address, peer)},
        {"every optional field",
         profile(address + "DNS = 1.1.1.1, 2606:4700::1111\nMTU = 1420\nListenPort = 51821\n",
                 peer + "PresharedKey = " + key_b + "\nPersistentKeepalive = 25\n")},
        {"written loosely",
         "\xEF\xBB\xBF[Interface]\r\nprivatekey=" + key_a +
             " # mine\r\naddress=10.8.0.2/24,fd00::2/64\r\n[Peer]\r\npublicKEY=" + key_b +
             "\r\nEndpoint=[2001:db8::1]:51820\r\nallowedips=0.0.0.0/0,::/0\r\n"},
        {"key name spelled with a KELVIN SIGN",
         profile(address, "Public\u212Aey = " + key_b +
                              "\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 10.8.0.0/24\n")},
        {"masks on AllowedIPs",
         profile(address, "PublicKey = " + key_b +
                              "\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 10.8.0.0/0.0.0.255, "
                              "10.9.0.0/255.255.0.0, ::/0\n")},
        {"masks on Address",
         profile("Address = 10.8.1.2/255.255.255.0, 10.9.0.1/0.0.0.255\n", peer)},
        {"keys with unused low bits set",
         profile(address, "PublicKey = " + key_b_low_bits + "\nPresharedKey = " + key_b_low_bits +
                              "\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 10.8.0.0/24\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A refused profile throws and ends the test here, whereas a load failure below is
        // recorded and the next case still runs.
        const auto accepted = quolt::profiles::validate(c.text);
        EXPECT_EQ(load(accepted), "") << accepted.canonical_text;
    }
}

}  // namespace
