#pragma once
// What the desktop's tests share: the common temporary folder and environment fixtures, profile
// texts, and a fake pkexec to put first on the search path.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quolt/test_support/environment.hpp"
#include "quolt/test_support/temp_dir.hpp"

namespace quolt::desktop_testing {

namespace fs = std::filesystem;

using test_support::ScopedEnvironment;
using test_support::TempDir;

inline void write_file(const fs::path& path, std::string_view text, unsigned mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    fs::permissions(path, static_cast<fs::perms>(mode));
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A key in canonical Base64: 42 characters of the alphabet, an 'A' that leaves the unused low
// bits zero, and the padding.
inline std::string key(char c) {
    return std::string(42, c) + "A=";
}

// The n-th test profile, as a user might have written it; `amnezia` adds AmneziaWG parameters.
inline std::string profile_text(int n, bool amnezia = false) {
    std::string text = "[Interface]\r\nPrivateKey = " + key('A') + "  # own key\r\n";
    text += "Address = 10.8." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 2) +
            "/32, fd00::" + std::to_string(n + 2) + "/128\r\n";
    if (amnezia) text += "Jc = 4\r\nJmin = 40\r\nJmax = 70\r\nH1 = 1234567\r\n";
    text += "\r\n[Peer]\r\nPublicKey = " + key('B') +
            "\r\nEndpoint = vpn.example.com:51820\r\nAllowedIPs = 0.0.0.0/0, ::/0\r\n";
    return text;
}

// Fake pkexec: appends its arguments, one a line and "--" after them, to $QUOLT_FAKE_CALLS; then
// writes $QUOLT_FAKE_STDERR to its error output; with $QUOLT_FAKE_UP_DIR set it makes or removes
// the interface entry <that folder>/<profile file name without .conf> for up and down; it fails
// with $QUOLT_FAKE_STATUS or, when the call's number equals $QUOLT_FAKE_FAIL_CALL, with 1; with
// $QUOLT_FAKE_SLEEP it sleeps that long instead of ending. It refuses to run when it was given the
// owner token of a control service ($QUOLT_TOKEN).
inline constexpr std::string_view fake_pkexec = R"(#!/bin/sh
[ -z "$QUOLT_TOKEN" ] || { echo "owner token passed on" >&2; exit 1; }
n=$( (cat "$QUOLT_FAKE_CALLS" 2>/dev/null || true) | grep -c '^--$')
n=$((n + 1))
{ for a in "$@"; do printf '%s\n' "$a"; done; printf -- '--\n'; } >> "$QUOLT_FAKE_CALLS"
[ -n "$QUOLT_FAKE_STDERR" ] && printf '%s' "$QUOLT_FAKE_STDERR" >&2
[ -n "$QUOLT_FAKE_SLEEP" ] && exec sleep "$QUOLT_FAKE_SLEEP"
[ "$n" = "${QUOLT_FAKE_FAIL_CALL:-0}" ] && { echo "engine refused call $n" >&2; exit 1; }
if [ -n "$QUOLT_FAKE_UP_DIR" ]; then
  name=$(basename "$4" .conf)
  if [ "$3" = up ]; then mkdir -p "$QUOLT_FAKE_UP_DIR/$name"; else rmdir "$QUOLT_FAKE_UP_DIR/$name" 2>/dev/null || true; fi
fi
exit "${QUOLT_FAKE_STATUS:-0}"
)";

// The calls that the fake pkexec recorded, each as its list of arguments.
inline std::vector<std::vector<std::string>> recorded_calls(const fs::path& log) {
    std::vector<std::vector<std::string>> calls;
    std::istringstream lines(read_file(log));
    std::vector<std::string> current;
    for (std::string line; std::getline(lines, line);) {
        if (line == "--") {
            calls.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(line);
        }
    }
    return calls;
}

}  // namespace quolt::desktop_testing
