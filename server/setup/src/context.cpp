#include "quolt/setup/context.hpp"

namespace quolt::setup {

std::string_view link_name(Link link) {
    return link == Link::ssh ? "ssh" : "awg";
}

}  // namespace quolt::setup
