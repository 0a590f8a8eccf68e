// Any awg0.conf either gives an IPv4 network and a generation, or fails with a ValidationError or
// the engine's own refusal; the network it gives is its own network, and every ListenPort value
// that is a port is seen by the ingress's port test.
#include <cstdlib>
#include <string>
#include <string_view>

#include "quolt/errors.hpp"
#include "quolt/setup/awg_conf.hpp"
#include "quolt/setup/wireguard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto state = quolt::setup::awg_state("Entry", text);
        if (state.generation != "2.0" && state.generation != "3.1") std::abort();
        if (quolt::setup::network_of(state.subnet) != state.subnet) std::abort();
    } catch (const quolt::ValidationError&) {
        return 0;
    } catch (const quolt::Refusal&) {
    }
    for (const auto& value : quolt::setup::read_awg_conf(text).listen_ports) {
        if (value.empty() || value.size() > 5 ||
            value.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const int port = std::stoi(value);
        if (port >= 1 && port <= 65535 && !quolt::setup::wg_ingress::awg_listens_on(text, port)) {
            std::abort();
        }
    }
    return 0;
}
