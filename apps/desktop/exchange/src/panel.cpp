// The download of one device's profile from the device panel on the entry server.
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <quolt/ascii.hpp>
#include <quolt/errors.hpp>
#include <quolt/exchange.hpp>
#include <quolt/fetch.hpp>
#include <quolt/profiles.hpp>
#include <quolt/unicode.hpp>
#include <quolt/utf8.hpp>

#include "panel_reply.hpp"
#include "percent.hpp"

namespace quolt::exchange {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

[[noreturn]] void refuse_address() {
    throw ValidationError(std::string(address_refused));
}

// One part of a parsed address; nothing when the address has no such part.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, 0) != CURLUE_OK) return std::nullopt;
    const std::unique_ptr<char, TextDeleter> text(raw);
    return std::string(raw);
}

std::string lowered(std::string text) {
    for (char& c : text) c = ascii::lower(c);
    return text;
}

}  // namespace

std::string check_panel_address(std::string_view address) {
    const std::string trimmed(unicode::trim(address));
    const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) throw OsError("Out of memory");
    // libcurl reads the address up to a NUL; the address must be what it reads.
    const bool control = std::any_of(trimmed.begin(), trimmed.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (trimmed.empty() || control ||
        curl_url_set(url.get(), CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK) {
        refuse_address();
    }
    // The token must reach the panel alone: credentials, a query or a fragment in the address
    // would travel beside it or change what is asked.
    if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD) ||
        part(url.get(), CURLUPART_QUERY) || part(url.get(), CURLUPART_FRAGMENT)) {
        refuse_address();
    }
    const std::string scheme = lowered(part(url.get(), CURLUPART_SCHEME).value_or(""));
    std::string host = lowered(part(url.get(), CURLUPART_HOST).value_or(""));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const bool local = host == "localhost" || host == "127.0.0.1" || host == "::1";
    if (!(scheme == "https" || (scheme == "http" && local))) refuse_address();
    return trimmed;
}

void check_panel_token(std::string_view token) {
    for (const char c : token) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            throw ValidationError("Токен содержит недопустимые символы");
        }
    }
}

std::string panel_url(std::string_view address, std::string_view device) {
    while (address.ends_with('/')) address.remove_suffix(1);
    return std::string(address) + "/api/profile/" + percent_encoded(device) + "/conf";
}

std::string reply_text(std::string body) {
    if (body.starts_with(utf8::byte_order_mark)) body.erase(0, utf8::byte_order_mark.size());
    if (body.size() > profiles::max_profile_bytes) throw ValidationError("Слишком большой профиль");
    utf8::check(body);
    return body;
}

std::string download(const PanelRequest& request) {
    check_panel_token(request.token);
    fetch::Request get;
    get.url = panel_url(request.address, request.device);
    get.headers = {"Authorization: Bearer " + request.token};
    get.max_body = max_reply_bytes;
    get.ca_file = request.ca_file;
    return reply_text(fetch::get(get).body);
}

}  // namespace quolt::exchange
