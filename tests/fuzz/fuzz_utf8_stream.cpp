// A remote command's output, read in pieces of any size, decodes to well-formed UTF-8, the same
// text whatever the pieces, and a well-formed stream comes through unchanged.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quolt/errors.hpp"
#include "quolt/utf8.hpp"

namespace {

std::string decode(std::string_view stream, std::size_t piece) {
    quolt::utf8::StreamDecoder decoder;
    std::string text;
    for (std::size_t pos = 0; pos < stream.size(); pos += piece) {
        text += decoder.feed(stream.substr(pos, piece));
    }
    return text + decoder.finish();
}

}  // namespace

// The first byte sets the size of the pieces; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 16;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string whole = decode(stream, std::max<std::size_t>(stream.size(), 1));
    if (decode(stream, piece) != whole) std::abort();
    bool well_formed = true;
    try {
        quolt::utf8::check(stream);
    } catch (const quolt::ValidationError&) {
        well_formed = false;
    }
    if (well_formed && whole != stream) std::abort();
    quolt::utf8::check(whole);  // throws, and so fails the run, on malformed output
    return 0;
}
