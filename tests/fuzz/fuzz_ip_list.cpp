// Any IP-range list either gives a count within the accepted range or fails with a
// ValidationError.
#include <cstdlib>
#include <string_view>

#include "quolt/errors.hpp"
#include "quolt/setup/ip_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const std::size_t count = quolt::setup::count_networks(text);
        if (count < quolt::setup::kMinNetworks || count > quolt::setup::kMaxNetworks) std::abort();
    } catch (const quolt::ValidationError&) {
    }
    return 0;
}
