#pragma once
// The SSH TUN link between the entry server and the exit server.
#include <string_view>

#include "quolt/setup/context.hpp"
#include "quolt/setup/server.hpp"

namespace quolt::setup {

// Installs both ends of the link; on return the link service is active on the entry server.
void install_ssh_link(Context& context, Server& entry, Server& foreign, std::string_view exit_ip);

}  // namespace quolt::setup
