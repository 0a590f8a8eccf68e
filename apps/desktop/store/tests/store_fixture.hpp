#pragma once
// A data folder of its own for every test, under a fresh temporary root, with a known umask.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <quolt/json.hpp>
#include <quolt/store.hpp>
#include <sstream>
#include <string>

namespace quolt::store::testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        old_umask_ = ::umask(022);
        std::string pattern = (fs::temp_directory_path() / "quolt-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // Parents are missing too, as on a first start.
        folder_ = root_ / "home" / ".local" / "share" / "QuoltVPN";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        ::umask(old_umask_);
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        EXPECT_TRUE(in) << path;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void write(const fs::path& path, std::string_view text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        ASSERT_TRUE(out) << path;
    }
    static unsigned mode(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    // Every file and folder below `folder` with its mode and content: equal snapshots mean that
    // nothing was written, renamed, left behind or had its rights changed.
    static std::map<std::string, std::string> snapshot(const fs::path& folder) {
        std::map<std::string, std::string> state;
        if (!fs::exists(folder)) return state;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const auto name = fs::relative(entry.path(), folder).string();
            state[name] = std::to_string(mode(entry.path())) + ":" +
                          (entry.is_regular_file() ? read(entry.path()) : "<folder>");
        }
        return state;
    }

    // Keys in canonical Base64: 42 characters of the alphabet, an 'A' that leaves the unused low
    // bits zero, and the padding.
    static std::string key(char c) { return std::string(42, c) + "A="; }

    // The n-th test profile as someone might write it: byte-order mark, CRLF, comments, blanks.
    static std::string profile(int n, std::string_view comment = "# home router") {
        return "\xEF\xBB\xBF"
               "[Interface] " +
               std::string(comment) + "\r\n" + "PrivateKey=" + key('A') + "\r\n" +
               "  Address = 10.8.0." + std::to_string(n) + "/32   \r\n\r\n" + "[Peer]\r\n" +
               "PublicKey = " + key('B') + "\r\n" + "Endpoint = vpn.example.com:51820 " +
               std::string(comment) + "\r\n" + "AllowedIPs = 0.0.0.0/0, ::/0\r\n";
    }
    // Its canonical text, written out by hand.
    static std::string canonical(int n) {
        return "[Interface]\nPrivateKey = " + key('A') + "\nAddress = 10.8.0." + std::to_string(n) +
               "/32\n[Peer]\nPublicKey = " + key('B') +
               "\nEndpoint = vpn.example.com:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n";
    }

    static Json happ_entry(const std::string& id, const std::string& name) {
        return Json{{"id", id},
                    {"name", name},
                    {"protocol", "happ"},
                    {"uri",
                     "vless://0f8e2a3c-5b7d-4e1f-9a2b-3c4d5e6f7a8b@proxy.example.com:443"
                     "?security=reality#" +
                         name}};
    }
    static Json tunnel_entry(int n, const std::string& name) {
        return Json{{"name", name}, {"config", profile(n)}};
    }
    static Json deployment(const std::string& id, const std::string& entry) {
        return Json{{"id", id}, {"entry", entry}, {"exit", "1.1.1.1"}};
    }
    static Json bundle(Json profiles, Json deployments = Json::array(), Json active = nullptr) {
        return Json{{"version", 1},
                    {"active", std::move(active)},
                    {"profiles", std::move(profiles)},
                    {"deployments", std::move(deployments)}};
    }

    fs::path root_;
    fs::path folder_;

  private:
    mode_t old_umask_ = 022;
};

}  // namespace quolt::store::testing
