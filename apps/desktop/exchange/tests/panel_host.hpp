#pragma once
// The real device panel with a device "pc", behind a TLS front whose certificate a test CA signed
// for "localhost" only, and misbehaving TLS servers beside it (panel_front.py says what each
// does). All of it runs in one child process on loopback and goes away with this object.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <quolt/errors.hpp>
#include <quolt/json.hpp>
#include <quolt/process.hpp>
#include <quolt/test_support/loopback.hpp>
#include <stdexcept>
#include <string>

namespace quolt::testing {

class PanelHost {
  public:
    PanelHost() {
        using namespace std::chrono_literals;
        process::Environment environment = process::current_environment();
        environment["PYTHONDONTWRITEBYTECODE"] = "1";
        child_.emplace(process::Command{
            {"/usr/bin/python3", QUOLT_PANEL_FRONT, QUOLT_AGENT_TESTS},
            std::move(environment),
            process::Stream::pipe,
            process::Stream::pipe,
            process::Stream::pipe,
        });
        std::optional<std::string> line;
        try {
            line = child_->read_line(process::deadline_in(60s), 256 * 1024);
        } catch (const TimeoutError&) {
        }
        if (!line) {
            try {
                child_->wait(process::deadline_in(5s));  // for the end of its error output
            } catch (const TimeoutError&) {
                child_->kill();
            }
            throw std::runtime_error("the panel front did not start: " + child_->error_output());
        }
        const json::Json started = json::parse(*line);
        const auto text = [&](const char* key) { return started.at(key).get<std::string>(); };
        panel = text("panel");
        panel_ip = text("panel_ip");
        plain = text("plain");
        redirect = text("redirect");
        oversize = text("oversize");
        silent = text("silent");
        token = text("token");
        device = text("device");
        profile = text("profile");
        ca = text("ca");
        other_ca = text("other_ca");
    }

    ~PanelHost() {
        using namespace std::chrono_literals;
        // The front stops the panel and removes its files when its input ends.
        child_->close_input();
        try {
            child_->wait(process::deadline_in(30s));
        } catch (const TimeoutError&) {
            child_->kill();
        }
    }

    PanelHost(const PanelHost&) = delete;
    PanelHost& operator=(const PanelHost&) = delete;

    std::string panel;     // https://localhost:<port>: the panel behind TLS
    std::string panel_ip;  // the same front as https://127.0.0.1:<port>
    std::string plain;     // http://127.0.0.1:<port>: the panel itself
    std::string redirect;  // 302 with a Location (or /30x/, /no-location/ paths)
    std::string oversize;  // 40000 bytes (or padded profiles, an endless body)
    std::string silent;    // never answers
    std::string token;
    std::string device;
    std::string profile;  // the device's profile as the panel serves it
    std::filesystem::path ca;
    std::filesystem::path other_ca;

  private:
    std::optional<process::Child> child_;
};

// One host for all tests of a suite: starting it costs a few key pairs and a panel.
class PanelHostTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        try {
            host_ = std::make_unique<PanelHost>();
        } catch (const std::exception& e) {
            failure_ = e.what();
        }
    }
    static void TearDownTestSuite() { host_.reset(); }
    void SetUp() override {
        if (!host_) FAIL() << failure_;
    }
    static const PanelHost& host() { return *host_; }

  private:
    static inline std::unique_ptr<PanelHost> host_;
    static inline std::string failure_;
};

}  // namespace quolt::testing
