// Any awg0.conf either gives an IPv4 network and a generation, or fails with a ValidationError or
// the engine's own refusal; the network it gives is its own network.
#include <cstdlib>
#include <string_view>

#include "quolt/errors.hpp"
#include "quolt/setup/awg_conf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto state = quolt::setup::awg_state("Entry", text);
        if (state.generation != "2.0" && state.generation != "3.1") std::abort();
        if (quolt::setup::network_of(state.subnet) != state.subnet) std::abort();
    } catch (const quolt::ValidationError&) {
    } catch (const quolt::Refusal&) {
    }
    return 0;
}
