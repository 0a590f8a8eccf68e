/*
 * Holds the part of tunnel control that is the same on each system and hands the rest to the
 * platform functions. An operation reads and validates the profile file first, and an exception
 * there keeps the platform call from being reached. The text helpers here serve the platform code:
 * they shorten a program's error output, prepare its environment, and name and read a Windows
 * service.
 */
#include <quolt/errors.hpp>
#include <quolt/profiles.hpp>
#include <quolt/store.hpp>
#include <quolt/tunnel.hpp>
#include <quolt/utf8.hpp>

#include "platform/platform.hpp"

namespace quolt::tunnel {

std::string_view action_name(Action action) {
    return action == Action::up ? "up" : "down";
}

void operate(Action action, const std::filesystem::path& profile_file,
             const Privileged& privileged) {
    // Nothing privileged starts for a file that is not a valid profile at this very moment.
    profiles::validate(store::read_profile_file(profile_file));
    platform::run_privileged(action, profile_file, privileged);
}

// Repairs the text first and counts afterwards, so a replacement mark counts as one character.
// With count 3, "ok " and two broken bytes give the blank and two marks.
std::string text_tail(std::string_view bytes, std::size_t count) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        // Decoding moves a copy, so a failure leaves pos in place and skips just one byte.
        std::size_t next = pos;
        try {
            utf8::next(bytes, next);
            text.append(bytes.substr(pos, next - pos));
            pos = next;
        } catch (const ValidationError&) {
            text.append("\xEF\xBF\xBD");
            ++pos;
        }
    }
    std::size_t start = text.size();
    for (std::size_t seen = 0; start > 0 && seen < count;) {
        --start;
        // Bytes of the form 10xxxxxx continue a character; counting only the others makes the cut
        // fall on a first byte.
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++seen;
    }
    return text.substr(start);
}

// Child processes get a copy without the control service's owner token; this process keeps its
// own.
process::Environment child_environment() {
    process::Environment environment = process::current_environment();
    environment.erase("QUOLT_TOKEN");
    return environment;
}

bool interface_up(std::string_view profile_id, std::string_view protocol, const StateQuery& query) {
    return platform::interface_up(profile_id, protocol, query);
}

std::string service_name(std::string_view profile_id, std::string_view protocol) {
    return std::string(protocol == "awg" ? "AmneziaWGTunnel$" : "WireGuardTunnel$") +
           std::string(profile_id);
}

bool service_running(std::string_view output) {
    // The byte pattern  :\s+4\s  with \s the ASCII white space of a bytes pattern.
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    for (std::size_t colon = output.find(':'); colon != std::string_view::npos;
         colon = output.find(':', colon + 1)) {
        std::size_t i = colon + 1;
        while (i < output.size() && space(output[i])) ++i;
        if (i == colon + 1) continue;
        // A 4 at the very end does not match, since white space must follow it.
        if (i + 1 < output.size() && output[i] == '4' && space(output[i + 1])) return true;
    }
    return false;
}

std::optional<std::filesystem::path> happ_client() {
    return platform::happ_client();
}

}  // namespace quolt::tunnel
