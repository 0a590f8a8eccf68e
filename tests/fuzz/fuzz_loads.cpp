// Any input either loads or fails with a validation or missing-field error; a canonical bundle
// loads again to itself.
#include <cstdlib>
#include <string_view>

#include "quolt/configuration.hpp"
#include "quolt/errors.hpp"
#include "quolt/profiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    quolt::json::Json bundle;
    try {
        bundle = quolt::configuration::loads(text, quolt::profiles::validate_fields);
    } catch (const quolt::ValidationError&) {
        return 0;
    } catch (const quolt::MissingField&) {
        return 0;
    }
    if (quolt::configuration::bundle(bundle, quolt::profiles::validate_fields) != bundle)
        std::abort();
    return 0;
}
