#include "quolt/setup/install_awg.hpp"

#include <algorithm>
#include <string>

#include "quolt/ascii.hpp"
#include "quolt/errors.hpp"
#include "quolt/setup/text.hpp"
#include "quolt/unicode.hpp"
#include "quolt/utf8.hpp"

namespace quolt::setup {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr int kStages = 5;
constexpr std::size_t kFailureTail = 4000;
constexpr const char* kInstallerPath = "/root/awg/install_amneziawg.sh";
// The brackets keep the probe from finding its own command line.
constexpr const char* kInstallerRunning = "grep -qsa 'install_amneziawg[.]sh' /proc/[0-9]*/cmdline";

// A probe that cannot reach the server right after a stage finds it rebooting: not ready yet.
bool ready_if_reachable(Server& server) {
    try {
        return ready(server);
    } catch (const SshError&) {
        return false;
    } catch (const OsError&) {
        return false;
    }
}

// A stage that outlived its time may have left its installer running; a second one beside it
// would only fail on the installer's lock. Waits for it within the stage's own limit.
void wait_for_running_installer(Server& server, Pacer& pacer, const InstallTimings& timings,
                                Pacer::Clock::time_point deadline, SetupConsole& console) {
    bool told = false;
    while (server.run(kInstallerRunning).status == 0) {
        if (pacer.now() + timings.busy_probe >= deadline) {
            throw Refusal(server.name() +
                          ": an earlier run of the upstream installer is still going. Inspect "
                          "/root/awg/");
        }
        if (!told) {
            console.info(server.name() + ": waiting for an earlier installer run to end");
            told = true;
        }
        pacer.pause(timings.busy_probe);
    }
}

// How long the server's init has run, in seconds: after a reboot, no longer than since it began.
constexpr const char* kInitAge = "ps -o etimes= -p 1";

// Whether the init age that `probe` printed shows a start within the last `since` (and a little
// more for the clocks' steps): the server rebooted in that time.
bool booted_within(const RunResult& probe, std::chrono::seconds since) {
    if (probe.status != 0) return false;
    const std::string_view age = unicode::trim(probe.output);
    if (age.empty() || age.size() > 9 || !std::ranges::all_of(age, [](char c) { return ascii::is_digit(c); })) return false;
    return std::stol(std::string(age)) <= since.count() + 2;
}

// The installer ends a stage that needs a reboot with status 1, calling reboot just before or
// just after; the server then goes down within moments. Whether it does tells that apart from a
// real failure. A fast server may be back before we look: its init is then younger than the
// stage's end.
bool goes_away(Server& server, Pacer& pacer, const InstallTimings& timings) {
    const auto ended = pacer.now();
    const auto deadline = ended + timings.reboot_grace;
    while (pacer.now() < deadline) {
        pacer.pause(timings.reboot_probe);
        try {
            RunOptions probe_options;
            probe_options.allow_disconnect = true;
            probe_options.timeout =
                std::min<milliseconds>(timings.reboot_grace, std::chrono::seconds(40));
            const RunResult probe = server.run(kInitAge, probe_options);
            if (!probe.status) return true;
            if (booted_within(probe, duration_cast<std::chrono::seconds>(pacer.now() - ended)))
                return true;
        } catch (const SshError&) {
            return true;
        } catch (const OsError&) {
            return true;
        }
    }
    return false;
}

}  // namespace

Installer pinned_installer() {
    return {QUOLT_AWG_INSTALLER_URL, QUOLT_AWG_INSTALLER_SHA256};
}

void require_complete(const Installer& installer) {
    if (installer.sha256.empty()) {
        throw Refusal(
            "The AmneziaWG installer digest is not set: build with "
            "-DQUOLT_AWG_INSTALLER_SHA256=<SHA-256 of install_amneziawg.sh v6.2.1>; an "
            "unverified installer is never run");
    }
    if (installer.url.empty()) {
        throw Refusal(
            "The AmneziaWG installer address is not set: build with "
            "-DQUOLT_AWG_INSTALLER_URL=<address of install_amneziawg.sh v6.2.1>");
    }
}

bool ready(Server& server) {
    return server
               .run(
                   "test -s /etc/amnezia/amneziawg/awg0.conf && systemctl is-active -q "
                   "awg-quick@awg0")
               .status == 0;
}

void install_awg(Context& context, Server& server, const AwgInstallation& installation,
                 const Installer& installer, Pacer& pacer, const InstallTimings& timings) {
    SetupConsole& console = context.console;
    const std::string& name = server.name();
    if (ready(server)) {
        console.info(name + ": AmneziaWG already running; not overwriting it");
        return;
    }
    require_complete(installer);
    console.info(name + ": fetching pinned AmneziaWG installer v6.2.1");
    server.check(
        "command -v curl >/dev/null || (apt-get update -qq && apt-get install -y curl "
        "ca-certificates)");
    server.check(
        std::string("mkdir -p /root/awg && curl -fLSs --connect-timeout 15 --max-time 180 -o ") +
        kInstallerPath + " " + shell_quote(installer.url) + " && test -s " + kInstallerPath);
    server.check("printf '%s  %s\\n' " + shell_quote(installer.sha256) + " " + kInstallerPath +
                 " | sha256sum -c -");
    const std::string command =
        std::string("bash ") + kInstallerPath +
        " --yes --disallow-ipv6 --route-all --protocol=" + shell_quote(installation.protocol) +
        " --subnet=" + shell_quote(installation.subnet) +
        // The installer's firewall keeps this port open.
        " --ssh-port=" + std::to_string(server.port()) +
        " --port=" + std::to_string(installation.udp_port) + " --keep-packages";
    for (int stage = 1; stage <= kStages; ++stage) {
        if (ready(server)) break;
        console.info(name + ": installation stage " + std::to_string(stage));
        const auto deadline = pacer.now() + timings.stage;
        wait_for_running_installer(server, pacer, timings, deadline, console);
        RunOptions options;
        options.display = true;
        options.allow_disconnect = true;
        options.timeout =
            std::max(milliseconds(1000), duration_cast<milliseconds>(deadline - pacer.now()));
        RunResult result = server.run(command, options);
        if (result.status && *result.status != 0 && !goes_away(server, pacer, timings)) {
            throw Refusal(name + ": upstream installer returned " + std::to_string(*result.status) +
                          ".\n" + std::string(utf8::suffix(result.output, kFailureTail)));
        }
        // Only a stage that ended with 0 may have left the server up and ready; after a lost
        // connection or a requested reboot, the server is on its way down.
        if (result.status == 0 && ready_if_reachable(server)) break;
        pacer.pause(timings.after_stage);
        server.wait_online(timings.online);
    }
    if (!ready(server)) {
        throw Refusal(name + ": AmneziaWG was not ready after five stages. Inspect /root/awg/");
    }
    console.info(name + ": AWG0 active");
}

}  // namespace quolt::setup
