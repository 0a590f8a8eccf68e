// Any stored Happ settings either fail with a validation error that does not quote the bytes the
// parser stopped at (they may be the private key), or give a port in range and a host name, which
// read back the same from settings written with them.
#include <cstdlib>
#include <string_view>

#include "quolt/errors.hpp"
#include "quolt/setup/happ.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace quolt::setup;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    happ::StoredIngress stored;
    try {
        stored = happ::read_stored(text);
    } catch (const quolt::ValidationError& failure) {
        if (std::string_view(failure.what()).find("last read") != std::string_view::npos) {
            std::abort();
        }
        return 0;
    }
    if (stored.port && (*stored.port < 1 || *stored.port > 65535)) std::abort();
    if (!stored.port || !stored.sni) return 0;
    const happ::Settings settings{"192.0.0.9", *stored.port, *stored.sni, "", "", ""};
    const happ::StoredIngress again = happ::read_stored(happ::settings_json(settings));
    if (again.port != stored.port || again.sni != stored.sni) std::abort();
    return 0;
}
