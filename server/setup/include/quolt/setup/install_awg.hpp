#pragma once
// AmneziaWG on one server, installed with the pinned upstream installer across its reboots.
#include <chrono>
#include <string>

#include "quolt/setup/context.hpp"
#include "quolt/setup/pacer.hpp"
#include "quolt/setup/server.hpp"

namespace quolt::setup {

// Where the installer comes from and the SHA-256 digest that it must have.
struct Installer {
    std::string url;
    std::string sha256;
};

// The build's settings QUOLT_AWG_INSTALLER_URL and QUOLT_AWG_INSTALLER_SHA256 (empty when unset).
Installer pinned_installer();

// Throws Refusal naming the build setting that is missing.
void require_complete(const Installer& installer);

inline constexpr const char* kDefaultProtocol = "2.0";

struct AwgInstallation {
    std::string subnet;  // the server's own address with its prefix, for example 172.16.61.1/24
    int udp_port = 0;
    std::string protocol = kDefaultProtocol;
};

// The time limits of the installation loop.
struct InstallTimings {
    std::chrono::milliseconds stage = std::chrono::seconds(2400);
    std::chrono::milliseconds after_stage = std::chrono::seconds(8);  // pause before wait_online
    std::chrono::milliseconds online = std::chrono::seconds(480);
    // How long a failed stage may take to turn into the reboot it asked for, and how often we look.
    std::chrono::milliseconds reboot_grace = std::chrono::seconds(60);
    std::chrono::milliseconds reboot_probe = std::chrono::seconds(5);
    // How often we look whether an earlier installer run has ended.
    std::chrono::milliseconds busy_probe = std::chrono::seconds(8);
};

// awg0.conf is there and awg-quick@awg0 is active.
bool ready(Server& server);

// Leaves a ready server as it is; otherwise fetches and verifies the installer and runs it in up
// to five stages, waiting for the server after each reboot.
void install_awg(Context& context, Server& server, const AwgInstallation& installation,
                 const Installer& installer, Pacer& pacer, const InstallTimings& timings = {});

}  // namespace quolt::setup
