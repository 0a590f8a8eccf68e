#pragma once
// What every stage of one engine run shares besides the server sessions.
#include <filesystem>
#include <string>
#include <string_view>

#include "quolt/setup/console.hpp"

namespace quolt::setup {

// The transport between the entry and the exit server.
enum class Link { awg, ssh };

std::string_view link_name(Link link);  // "awg" or "ssh"

struct Context {
    SetupConsole& console;
    // The resource folder: the scripts, the device panel and the default IP-range list that the
    // stages upload live under its server/ and apps/agent/ folders.
    std::filesystem::path resources;
};

// The bytes of a resource file under the server/ folder, read at the moment of upload; OsError
// when it cannot be read.
std::string server_resource(const Context& context, std::string_view name);
// The same for the device panel's files under apps/agent/ ("panel.py", "web/app.js").
std::string agent_resource(const Context& context, std::string_view name);

}  // namespace quolt::setup
