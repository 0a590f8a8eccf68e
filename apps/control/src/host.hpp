#pragma once
// The Host header of a request to a service that listens on loopback.
#include <cstdint>
#include <string_view>

namespace quolt::control {

// Whether `host` names this machine's loopback (a 127.x.x.x or [::1] literal, or "localhost" in
// any case) with `port`. A page whose own name was rebound to 127.0.0.1 reaches the socket, but
// the browser still sends that name here, so only a request made for this service passes.
bool names_loopback_service(std::string_view host, std::uint16_t port);

}  // namespace quolt::control
