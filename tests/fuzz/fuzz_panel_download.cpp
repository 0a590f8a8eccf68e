// The panel download's readers of outside input: the panel address the owner types, and the body of
// the panel's reply. Whatever the bytes, an address is refused with a validation error or accepted
// as an http(s) address whose profile URL starts with it; a reply becomes a profile text no longer
// than a profile may be, or fails with a validation error.
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "panel_reply.hpp"
#include "quolt/errors.hpp"
#include "quolt/exchange.hpp"

namespace {

void address(std::string_view text) {
    std::string accepted;
    try {
        accepted = quolt::exchange::check_panel_address(text);
    } catch (const quolt::ValidationError&) {
        return;
    }
    std::string lower;
    for (const char c : accepted.substr(0, 6)) lower += static_cast<char>(std::tolower(c));
    if (!lower.starts_with("https:") && !lower.starts_with("http:")) std::abort();
    for (const char c : accepted)
        if (static_cast<unsigned char>(c) < 0x20) std::abort();
    std::string_view base = accepted;
    while (base.ends_with('/')) base.remove_suffix(1);
    const std::string url = quolt::exchange::panel_url(accepted, "a/b c");
    if (!url.starts_with(base) || !url.ends_with("/api/profile/a%2Fb%20c/conf")) std::abort();
}

void reply(std::string_view body) {
    try {
        const std::string text = quolt::exchange::reply_text(std::string(body));
        if (text.size() > quolt::profiles::max_profile_bytes) std::abort();
        quolt::profiles::validate(text);
    } catch (const quolt::ValidationError&) {
    }
}

}  // namespace

// The first byte chooses the reader; the rest is its input.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        address(input);
    } else {
        reply(input.substr(0, quolt::exchange::max_reply_bytes));
    }
    return 0;
}
