// Any input either loads or fails with a validation or missing-field error; a canonical bundle
// loads again to itself.
#include <cstdlib>
#include <string_view>

#include "quolt/configuration.hpp"
#include "quolt/errors.hpp"
#include "quolt/profiles.hpp"

namespace {

std::tuple<std::string, std::string, std::string> validate_profile(std::string_view text) {
    auto profile = quolt::profiles::validate(text);
    return {std::move(profile.canonical_text), std::move(profile.protocol), std::move(profile.profile_id)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    quolt::json::Json bundle;
    try {
        bundle = quolt::configuration::loads(text, validate_profile);
    } catch (const quolt::ValidationError&) {
        return 0;
    } catch (const quolt::MissingField&) {
        return 0;
    }
    if (quolt::configuration::bundle(bundle, validate_profile) != bundle) std::abort();
    return 0;
}
