// Any routing state either names a transport or fails with a validation error; the state written
// for that transport names it again.
#include <cstdlib>
#include <string_view>

#include "quolt/errors.hpp"
#include "quolt/setup/routing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace quolt::setup;
    const std::string_view state(reinterpret_cast<const char*>(data), size);
    Link link;
    try {
        link = routing::state_link(state);
    } catch (const quolt::ValidationError&) {
        return 0;
    }
    if (routing::state_link(routing::state_json("192.0.0.10", "172.16.17.0/24", link)) != link) {
        std::abort();
    }
    return 0;
}
