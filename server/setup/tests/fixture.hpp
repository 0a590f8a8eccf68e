#pragma once
// What the session tests share: a console that records every call, and a home folder of the
// test's own (HOME points there and no agent is visible unless a test starts one).
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quolt/setup/console.hpp"
#include "quolt/setup/remote.hpp"
#include "quolt/test_support/temp_dir.hpp"

namespace quolt::setup::testing {

struct Event {
    std::string hook;  // info, output, error_output, prompt, host_key, password
    std::string text;
    bool operator==(const Event&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Event& event) {
    return out << event.hook << "(" << event.text << ")";
}

class RecordingConsole : public SetupConsole {
  public:
    std::vector<Event> events;
    std::deque<std::string> answers;      // for prompt and confirm_host_key
    std::deque<std::string> passwords;    // for password
    std::function<void()> before_answer;  // runs while a question waits for its answer

    void info(std::string_view line) override { events.push_back({"info", std::string(line)}); }
    void output(std::string_view chunk) override {
        events.push_back({"output", std::string(chunk)});
    }
    void error_output(std::string_view chunk) override {
        events.push_back({"error_output", std::string(chunk)});
    }
    std::string prompt(std::string_view question) override {
        events.push_back({"prompt", std::string(question)});
        if (before_answer) before_answer();
        return take(answers);
    }
    // Recorded as the worker shows it: the announcement, then the question.
    std::string confirm_host_key(std::string_view host, std::string_view fingerprint,
                                 std::string_view question) override {
        events.push_back(
            {"host_key", host_key_line(host, fingerprint) + "\n" + std::string(question)});
        if (before_answer) before_answer();
        return take(answers);
    }
    std::string password(std::string_view question) override {
        events.push_back({"password", std::string(question)});
        return take(passwords);
    }

    std::vector<Event> of(const std::string& hook) const {
        std::vector<Event> found;
        for (const auto& event : events) {
            if (event.hook == hook) found.push_back(event);
        }
        return found;
    }

  private:
    static std::string take(std::deque<std::string>& queue) {
        if (queue.empty()) throw OsError("end of input");
        std::string answer = queue.front();
        queue.pop_front();
        return answer;
    }
};

// Timings short enough for tests; the engine's own defaults are the ones in RemoteTimings.
inline RemoteTimings test_timings() {
    RemoteTimings timings;
    timings.handshake = std::chrono::seconds(10);
    timings.channel = std::chrono::seconds(10);
    timings.reconnect_pause = std::chrono::milliseconds(100);
    return timings;
}

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"HOME", "SSH_AUTH_SOCK"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("HOME", home_.path().c_str(), 1);
        ::unsetenv("SSH_AUTH_SOCK");
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    std::filesystem::path home() const { return home_.path(); }
    std::filesystem::path known_hosts() const { return home() / ".ssh" / "known_hosts"; }

    std::unique_ptr<Remote> remote(int port, std::optional<std::string> key = std::nullopt) {
        auto session = std::make_unique<Remote>(console, "Entry", "127.0.0.1", port, key);
        session->set_timings(test_timings());
        return session;
    }

    // Trusts a host key without asking, as an earlier accepted connection would have.
    void trust(int port, const std::string& type, const std::string& base64) {
        std::filesystem::create_directories(known_hosts().parent_path());
        std::ofstream(known_hosts(), std::ios::app)
            << "[127.0.0.1]:" << port << " " << type << " " << base64 << "\n";
    }

    RecordingConsole console;

  private:
    test_support::TempDir home_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace quolt::setup::testing
