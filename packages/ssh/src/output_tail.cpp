#include "quolt/ssh/output_tail.hpp"

#include <utility>

namespace quolt::ssh {

namespace {

bool continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Where the last `limit` bytes of `text` begin, moved forward to the next character's first byte.
std::size_t tail_start(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return 0;
    std::size_t start = text.size() - limit;
    while (start < text.size() && continuation(text[start])) ++start;
    return start;
}

}  // namespace

void OutputTail::append(std::string_view text) {
    // A piece at least as long as the limit replaces everything: nothing older is copied first.
    if (text.size() >= limit_) {
        kept_.assign(text.substr(tail_start(text, limit_)));
        return;
    }
    kept_ += text;
    // Trimmed only once twice the limit is held, so that each byte is moved about once however
    // small the pieces are.
    if (kept_.size() > 2 * limit_) kept_.erase(0, tail_start(kept_, limit_));
}

std::string_view OutputTail::text() const {
    return std::string_view(kept_).substr(tail_start(kept_, limit_));
}

std::string OutputTail::take() {
    kept_.erase(0, tail_start(kept_, limit_));
    return std::move(kept_);
}

}  // namespace quolt::ssh
