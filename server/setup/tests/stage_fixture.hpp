#pragma once
// What the stage tests share: the staged resource folder, the golden files, and systemd's own
// verifier run on the units that a stage wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quolt/test_support/process.hpp"
#include "quolt/test_support/temp_dir.hpp"

namespace quolt::setup::testing {

// The build's staged resource folder, shaped as an installed one.
inline std::filesystem::path staged_resources() {
    const char* bin = std::getenv("QUOLT_BIN_DIR");
    return std::filesystem::path(bin ? bin : "bin") / ".." / "share" / "quoltvpn";
}

inline std::string golden(const std::string& name) {
    std::ifstream in(std::filesystem::path(QUOLT_SETUP_GOLDEN) / name, std::ios::binary);
    if (!in) ADD_FAILURE() << "no golden file " << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `systemd-analyze verify` on `units`, with `files` (unit files and drop-ins, by path relative
// to the unit folder) as the only units beside the system's own, and `programs` present as
// executables (their folders made as needed). It runs in a mount namespace of its own, where an
// empty file system covers /usr/local, so the machine's own folders stay untouched. Returns the
// verifier's diagnostics, prefixed by its status when that is not 0: empty means clean.
inline std::string systemd_verify(const std::map<std::string, std::string>& files,
                                  const std::vector<std::string>& programs,
                                  const std::vector<std::string>& units) {
    test_support::TempDir folder;
    for (const auto& [path, text] : files) {
        const auto target = folder.path() / path;
        std::filesystem::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary) << text;
    }
    std::string script =
        "set -e; mount -t tmpfs quolt-test /usr/local; mkdir /usr/local/sbin /usr/local/libexec\n";
    for (const auto& program : programs) {
        script += "mkdir -p \"$(dirname " + program + ")\"; printf '#!/bin/sh\\n' > " + program +
                  "; chmod 0755 " + program + "\n";
    }
    script += "cd \"$1\"; SYSTEMD_UNIT_PATH=\"$1\": exec systemd-analyze verify --man=no";
    for (const auto& unit : units) script += " " + unit;
    const auto result =
        test_support::run_program({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                   script, "sh", folder.path().string()},
                                  std::chrono::seconds(60));
    return (result.status == 0 ? "" : "status " + std::to_string(result.status) + ": ") +
           result.output;
}

// What OpenSSH's own client makes of a command line that a stage printed for the owner, as the
// owner would paste it: `ssh -G` resolves it without connecting, with no configuration file of
// this machine's in the way. Its settings by name ("user", "hostname", "port", ...); empty when
// the line is not an ssh command line or ssh refuses it, with the reason reported.
inline std::map<std::string, std::string> ssh_resolves(const std::string& printed) {
    std::vector<std::string> argv;
    std::istringstream words(printed);
    for (std::string word; words >> word;) argv.push_back(word);
    if (argv.empty() || argv.front() != "ssh") {
        ADD_FAILURE() << "not an ssh command line: " << printed;
        return {};
    }
    argv.insert(argv.begin() + 1, {"-G", "-F", "/dev/null"});
    const auto result = test_support::run_program(argv, std::chrono::seconds(30));
    if (result.status != 0) {
        ADD_FAILURE() << "ssh refuses " << printed << ": " << result.output;
        return {};
    }
    std::map<std::string, std::string> settings;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        const auto blank = line.find(' ');
        if (blank != std::string::npos)
            settings.emplace(line.substr(0, blank), line.substr(blank + 1));
    }
    return settings;
}

// A stand-in for a unit that another package installs on the servers (awg-quick@, wg-quick@).
inline std::string stand_in_unit() {
    return "[Unit]\nDescription=stand-in\n[Service]\nType=oneshot\nExecStart=/bin/true\n";
}

}  // namespace quolt::setup::testing
