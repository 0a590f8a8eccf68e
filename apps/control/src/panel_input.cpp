/*
 * Turns the panel's token file, its settings and its HTTP reply into checked values, and refuses
 * malformed input by exception. The two text functions keep no state. The reply reader does: feed
 * is called until it returns true, or end_of_stream once the stream closes, and then take is
 * called once, because it moves the body out of the parser.
 */
#include "panel_input.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <quolt/ascii.hpp>
#include <quolt/errors.hpp>
#include <quolt/ip.hpp>
#include <quolt/json.hpp>
#include <quolt/unicode.hpp>
#include <quolt/utf8.hpp>

namespace quolt::control {

namespace http = boost::beast::http;

namespace {

constexpr std::size_t min_token = 32;
constexpr std::size_t max_token = 512;

}  // namespace

std::string panel_token(std::string_view text) {
    utf8::check(text);
    // Trimmed before the length is measured, so 32 valid characters with spaces around them pass,
    // while a space between them fails the character test.
    const std::string token(unicode::trim(text));
    const bool formed = token.size() >= min_token && token.size() <= max_token &&
                        std::all_of(token.begin(), token.end(), [](char c) {
                            return ascii::is_alnum(c) || c == '-' || c == '_';
                        });
    if (!formed) throw ValidationError("The panel token has not the token's form");
    return token;
}

std::string panel_bind(std::string_view text) {
    const Json settings = json::parse(text);
    if (!settings.is_object()) throw ValidationError("The panel settings are not an object");
    const auto bind = settings.find("bind");
    if (bind == settings.end()) return "127.0.0.1";
    if (!bind->is_string()) throw ValidationError("The panel's bind address is not text");
    const std::string& address = bind->get_ref<const std::string&>();
    // Parsing serves only as the check. The address goes back as it was written, and one such as
    // fe80::1%eth0 is refused for its zone.
    if (!ip::parse_address(address).zone.empty())
        throw ValidationError("The panel's bind address has a zone");
    return address;
}

struct PanelReplyReader::Impl {
    http::response_parser<http::string_body> parser;
    std::string pending;  // bytes the parser has not taken yet
};

PanelReplyReader::PanelReplyReader() : impl_(std::make_unique<Impl>()) {
    impl_->parser.body_limit(MAX_BODY);
    // Without this the parser would stop after each part, such as the header, even with more bytes
    // at hand.
    impl_->parser.eager(true);
}

PanelReplyReader::~PanelReplyReader() = default;

bool PanelReplyReader::feed(std::string_view bytes) {
    auto& parser = impl_->parser;
    // Later bytes are dropped here before they reach the buffer, so it cannot grow after the
    // message is complete.
    if (parser.is_done()) return true;
    std::string& pending = impl_->pending;
    pending.append(bytes);
    while (!parser.is_done() && !pending.empty()) {
        boost::system::error_code error;
        const std::size_t used =
            parser.put(boost::asio::buffer(pending.data(), pending.size()), error);
        // Only what the parser took is removed. Half a header line, such as "HTTP/1.1 20", stays
        // here until the next call adds the rest.
        pending.erase(0, used);
        if (error == http::error::need_more) {
            if (used == 0) break;
            continue;
        }
        if (error == http::error::body_limit) throw ValidationError("Agent response too large");
        if (error) throw ValidationError("Invalid agent response: " + error.message());
        // No progress and no error: leaving the loop avoids offering the same bytes forever.
        if (used == 0) break;
    }
    return parser.is_done();
}

void PanelReplyReader::end_of_stream() {
    auto& parser = impl_->parser;
    if (parser.is_done()) return;
    boost::system::error_code error;
    // A reply with neither a length nor chunks ends properly here. One that announced 10 body
    // bytes and brought 4 gets an error.
    parser.put_eof(error);
    if (error || !parser.is_done()) throw ValidationError("Agent response cut short");
}

PanelReply PanelReplyReader::take() {
    auto& parser = impl_->parser;
    if (!parser.is_done()) throw ValidationError("Agent response cut short");
    auto& message = parser.get();
    PanelReply reply;
    reply.status = static_cast<int>(message.result_int());
    const auto type = message.find(http::field::content_type);
    if (type == message.end() || type->value().empty()) {
        reply.type = "application/json";
    } else {
        // The test works whether char is signed or not: byte 0xE9 reads as -23 or 233, and both
        // are out of range. Line breaks and tabs are refused too.
        for (char c : type->value()) {
            // Passed on in our own reply's header: nothing but printable ASCII gets that far.
            if (c < 0x20 || c > 0x7e) throw ValidationError("Invalid agent content type");
        }
        reply.type = std::string(type->value());
    }
    reply.body = std::move(message.body());
    return reply;
}

}  // namespace quolt::control
