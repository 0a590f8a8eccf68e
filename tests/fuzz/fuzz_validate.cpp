// Any input either validates or fails with a ValidationError; an accepted profile's canonical text
// validates again (it is within the size limit too) to the same profile.
#include <cstdlib>
#include <string_view>

#include "quolt/errors.hpp"
#include "quolt/profiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    quolt::profiles::TunnelProfile profile;
    try {
        profile = quolt::profiles::validate(text);
    } catch (const quolt::ValidationError&) {
        return 0;
    }
    const auto again = quolt::profiles::validate(profile.canonical_text);
    if (again.canonical_text != profile.canonical_text || again.protocol != profile.protocol ||
        again.profile_id != profile.profile_id)
        std::abort();
    return 0;
}
