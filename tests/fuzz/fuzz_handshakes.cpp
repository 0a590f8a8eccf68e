// Any `awg show ... latest-handshakes` output is read without failing; a handshake is only seen
// where a non-zero digit is.
#include <cstdlib>
#include <string_view>

#include "quolt/setup/routing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    if (quolt::setup::routing::any_handshake(output) &&
        output.find_first_of("123456789") == std::string_view::npos) {
        std::abort();
    }
    return 0;
}
