/*
 * Gives the text name of each link kind and reads resource files from the server and apps/agent
 * folders below the context's resource root.
 */
#include "quolt/setup/context.hpp"

#include "quolt/files.hpp"

namespace quolt::setup {

std::string_view link_name(Link link) {
    return link == Link::ssh ? "ssh" : "awg";
}

std::string server_resource(const Context& context, std::string_view name) {
    return files::read(context.resources / "server" / name);
}

std::string agent_resource(const Context& context, std::string_view name) {
    return files::read(context.resources / "apps" / "agent" / name);
}

}  // namespace quolt::setup
