/*
 * Decides whether a server can be set up at all. One remote command reports the distribution and
 * the user id; the answer is split into lines, matched against the supported releases and followed
 * by checks for the needed tools and the public address. A wrong user or release ends in a
 * Refusal.
 */
#include <vector>

#include "quolt/errors.hpp"
#include "quolt/setup/checks.hpp"

namespace quolt::setup {

namespace {

std::string_view trimmed(std::string_view text) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool supported(const OsRelease& os) {
    if (os.id == "ubuntu") return os.version == "24.04" || os.version == "26.04";
    if (os.id == "debian") {
        // "12.5" gives "12"; without a dot find returns npos and the whole version is kept.
        std::string_view major = std::string_view(os.version).substr(0, os.version.find('.'));
        return major == "12" || major == "13";
    }
    return false;
}

}  // namespace

OsRelease preflight(Context& context, Server& server) {
    const std::string output =
        server.check(R"(. /etc/os-release; printf "%s %s\n" "$ID" "$VERSION_ID"; id -u)");
    std::vector<std::string_view> lines;
    std::string_view rest = output;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = trimmed(rest.substr(0, end));
        if (!line.empty()) lines.push_back(line);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    // The user id is printed last, so the last line must be "0"; an answer of fewer than two lines
    // is refused as well.
    if (lines.size() < 2 || lines.back() != "0") {
        throw Refusal(server.name() + ": SSH user must be root");
    }
    std::string_view first = lines.front();
    auto blank = first.find(' ');
    // Trimming has already removed the space after an ID without a version: "debian " arrives as
    // "debian", gets an empty version and is refused below.
    OsRelease os{std::string(first.substr(0, blank)), blank == std::string_view::npos
                                                          ? std::string()
                                                          : std::string(first.substr(blank + 1))};
    if (!supported(os)) {
        throw Refusal(server.name() + ": " + os.id + " " + os.version +
                      " unsupported. Only Debian/Ubuntu; AlmaLinux needs its own installer.");
    }
    server.check("command -v apt-get && command -v systemctl && command -v ip");
    verify_public_interface(context, server);
    context.console.info(server.name() + ": " + os.id + " " + os.version + "; root SSH OK");
    return os;
}

}  // namespace quolt::setup
