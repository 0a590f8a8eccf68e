// Any WireGuard ingress record either holds one network and port or fails with a validation error:
// a record that holds 10.77.0.0/24 on 51822 holds no other network or port.
#include <cstdlib>
#include <string_view>

#include "quolt/errors.hpp"
#include "quolt/setup/wireguard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace quolt::setup;
    const std::string_view record(reinterpret_cast<const char*>(data), size);
    bool holds = false;
    try {
        holds = wg_ingress::record_holds(record, "10.77.0.0/24", 51822);
    } catch (const quolt::ValidationError&) {
        return 0;
    }
    if (holds && (wg_ingress::record_holds(record, "10.77.0.0/24", 51823) ||
                  wg_ingress::record_holds(record, "10.78.0.0/24", 51822))) {
        std::abort();
    }
    return 0;
}
