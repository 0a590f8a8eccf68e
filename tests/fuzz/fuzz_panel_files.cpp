// The panel's two files as the relay reads them from the entry server: a token is only ever URL-safe
// Base64 characters (it goes into a request header), and a bind address is only ever an IP
// address literal (it names where the relay's channel goes).
#include <cstdlib>
#include <string>
#include <string_view>

#include "panel_input.hpp"
#include "quolt/errors.hpp"
#include "quolt/ip.hpp"

// The first byte picks the file; the rest is its content.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        if (data[0] % 2 == 0) {
            const std::string token = quolt::control::panel_token(text);
            for (char c : token) {
                const bool url_safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                      (c >= '0' && c <= '9') || c == '-' || c == '_';
                if (!url_safe) std::abort();
            }
        } else {
            const std::string bind = quolt::control::panel_bind(text);
            quolt::ip::parse_address(bind);  // throws, and so fails the run, if it is no address
        }
    } catch (const quolt::ValidationError&) {
    } catch (const quolt::MissingField&) {
    }
    return 0;
}
