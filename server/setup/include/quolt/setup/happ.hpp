#pragma once
// The Happ ingress on the entry server: an Xray VLESS-REALITY proxy (service quolt-happ) that runs
// as the unprivileged account quoltpxy and presents itself under a public HTTPS site's name.
#include <optional>
#include <string>
#include <string_view>

#include "quolt/setup/context.hpp"
#include "quolt/setup/server.hpp"

namespace quolt::setup {

// Creates the ingress settings once (key pair and short id), then installs Xray and the unit and
// (re)starts the service, returning once it serves `port`: a service that dies or never listens is
// refused with its journal. `port`: the TCP port (1..65535, checked by the caller); `sni`: the
// camouflage host name. A repeat with the same port and host name keeps the keys; one with another
// is refused.
void configure_happ(Context& context, Server& entry, int port, std::string_view sni);

// Refuses, before anything is changed, a Happ ingress on the device panel's port of an entry server
// where the panel is installed (its unit or its settings are there): the ingress would keep that
// port for good and the panel could not start again. Any other port passes without a look.
void refuse_panel_port(Server& entry, int port);

// The pieces that the Happ stage writes and reads, each testable by itself.
namespace happ {

inline constexpr std::string_view kSettingsPath = "/etc/rer-azezodo/happ/settings.json";
inline constexpr std::string_view kUnitPath = "/etc/systemd/system/quolt-happ.service";

// Whether `name` is letters, digits, dots and hyphens, ending in a dot and two or more letters.
bool valid_host_name(std::string_view name);

// Refuses a name that is not valid_host_name with "Invalid Reality hostname".
void check_host_name(std::string_view name);

struct Settings {
    std::string endpoint;
    int port = 0;
    std::string sni;
    std::string private_key;  // URL-safe Base64 without padding of the raw 32 bytes
    std::string public_key;   // the same encoding
    std::string short_id;     // 16 lower-case hex digits
};

// Settings with a new X25519 key pair and a new short id.
Settings new_settings(std::string_view endpoint, int port, std::string_view sni);

// The settings file: one compact, ASCII JSON object, members in a fixed order, no final LF.
std::string settings_json(const Settings& settings);

// What a repeat compares: the port (an integer in 1..65535) and the host name (a string) of stored
// settings, each absent when missing or of another kind.
struct StoredIngress {
    std::optional<int> port;
    std::optional<std::string> sni;
};

// Reads stored settings. Text that is not JSON is a ValidationError with the parser's message.
StoredIngress read_stored(std::string_view settings);

// Exits 0 when some socket listens on the TCP port.
std::string port_test_command(int port);

std::string ingress_unit();

}  // namespace happ
}  // namespace quolt::setup
