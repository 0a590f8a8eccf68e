#pragma once
// What a server must be before the engine changes anything on it.
#include <string>
#include <utility>

#include "quolt/setup/context.hpp"
#include "quolt/setup/server.hpp"

namespace quolt::setup {

struct OsRelease {
    std::string id;
    std::string version;
};

// A supported Debian or Ubuntu, reached as root, with the tools the stages use and the session's
// address on one of its interfaces.
OsRelease preflight(Context& context, Server& server);

// Throws Refusal when the session's address is on none of the server's interfaces (a translated
// address, as behind CGNAT).
void verify_public_interface(Context& context, Server& server);

}  // namespace quolt::setup
