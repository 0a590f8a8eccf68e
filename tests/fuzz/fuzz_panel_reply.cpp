// The device panel's reply as the relay reads it from its channel: whatever the bytes and however
// they arrive in pieces, the reader returns a reply within the body limit with a printable content
// type, or fails with a validation error, and the pieces never change the outcome.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "panel_input.hpp"
#include "quolt/errors.hpp"

namespace {

std::optional<quolt::control::PanelReply> read(std::string_view stream, std::size_t piece) {
    quolt::control::PanelReplyReader reader;
    try {
        bool complete = false;
        for (std::size_t pos = 0; pos < stream.size() && !complete; pos += piece)
            complete = reader.feed(stream.substr(pos, piece));
        if (!complete) reader.end_of_stream();
        return reader.take();
    } catch (const quolt::ValidationError&) {
        return std::nullopt;
    }
}

}  // namespace

// The first byte sets the size of the pieces; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto whole = read(stream, std::max<std::size_t>(stream.size(), 1));
    const auto pieces = read(stream, piece);
    if (whole.has_value() != pieces.has_value()) std::abort();
    if (!whole) return 0;
    if (whole->body != pieces->body || whole->status != pieces->status ||
        whole->type != pieces->type)
        std::abort();
    if (whole->body.size() > quolt::control::MAX_BODY) std::abort();
    for (char c : whole->type)
        if (c < 0x20 || c > 0x7e) std::abort();
    return 0;
}
