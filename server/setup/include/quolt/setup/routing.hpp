#pragma once
// Split routing on the entry server, its forwarding guard and the IP-range list updates.
#include <filesystem>
#include <optional>
#include <string_view>

#include "quolt/setup/context.hpp"
#include "quolt/setup/server.hpp"

namespace quolt::setup {

// `subnet`: the entry server's AmneziaWG client network in CIDR text. `list_file`: a local list to
// upload, or none to keep the list already on the server.
void configure_routing(Context& context, Server& entry, std::string_view exit_ip,
                       std::string_view subnet,
                       const std::optional<std::filesystem::path>& list_file,
                       Link link = Link::awg);
void configure_guard(Context& context, Server& entry);
void configure_auto_update(Context& context, Server& entry);
// `list_path`: a local list file that the caller has validated.
void update_list(Context& context, Server& entry, const std::filesystem::path& list_path);

}  // namespace quolt::setup
