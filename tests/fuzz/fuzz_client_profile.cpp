// Any client profile either becomes a link profile or fails with a ValidationError or the engine's
// own refusal. A link profile routes nothing itself, points at the exit address, and is made again
// unchanged from itself.
#include <cstdlib>
#include <string>
#include <string_view>

#include "quolt/errors.hpp"
#include "quolt/setup/link_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    std::string link;
    try {
        link = quolt::setup::make_link_config(raw, "192.0.0.10");
    } catch (const quolt::ValidationError&) {
        return 0;
    } catch (const quolt::Refusal&) {
        return 0;
    }
    if (link.find("Endpoint = 192.0.0.10:") == std::string::npos) std::abort();
    if (quolt::setup::make_link_config(link, "192.0.0.10") != link) std::abort();
    return 0;
}
