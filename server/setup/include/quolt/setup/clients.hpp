#pragma once
// Client profiles made by the client manager on a server, and their local copies.
#include <filesystem>
#include <string>
#include <string_view>

#include "quolt/setup/context.hpp"
#include "quolt/setup/server.hpp"

namespace quolt::setup {

// The name in single quotes with backslash escapes, as refusals show it.
std::string quoted_literal(std::string_view name);

// <resources>/server/clients
std::filesystem::path clients_folder(const Context& context);

// Creates the local folder (not its parent) with mode 0700 and makes sure that a file can be
// written there; throws OsError otherwise.
void prepare_clients_folder(const Context& context);

// The bytes of /root/awg/<name>.conf, which the client manager creates when it is missing. A
// peer of that name without its profile file is refused.
std::string client_profile(Server& server, std::string_view name);

// Makes sure the device's profile exists on the entry server and keeps a 0600 local copy.
void add_client_and_download(Context& context, Server& entry, std::string_view name);

}  // namespace quolt::setup
