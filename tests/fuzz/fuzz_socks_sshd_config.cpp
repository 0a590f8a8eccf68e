// Any sshd_config is refused or rewritten to end in one empty line and the managed block, with the
// lines before its first marker kept and no other marker left; a file without markers is never
// refused; rewriting a result changes nothing. A marker is its line, ended by a LF or by the end
// of the file (a hand edit may drop the last LF).
#include <cstdlib>
#include <string>
#include <string_view>

#include "quolt/errors.hpp"
#include "quolt/setup/socks.hpp"

namespace {

// Where the first marker line of either kind starts, or npos.
std::size_t first_marker(std::string_view text) {
    std::size_t first = std::string_view::npos;
    for (std::string_view marker : {quolt::setup::socks::kBeginMarker,
                                    quolt::setup::socks::kEndMarker}) {
        const std::string_view line = marker.substr(0, marker.size() - 1);
        for (auto at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1)) {
            const std::size_t after = at + line.size();
            if (after == text.size() || text[after] == '\n') {
                if (at < first) first = at;
                break;
            }
        }
    }
    return first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace quolt::setup::socks;
    const std::string_view config(reinterpret_cast<const char*>(data), size);
    const std::size_t first = first_marker(config);
    std::string rewritten;
    try {
        rewritten = with_managed_block(config);
    } catch (const quolt::Refusal&) {
        if (first == std::string_view::npos) std::abort();  // nothing of ours to be confused by
        return 0;
    }
    const std::string block = managed_block();
    if (!rewritten.ends_with("\n\n" + block)) std::abort();
    const std::string_view rest(rewritten.data(), rewritten.size() - block.size());
    if (first_marker(rest) != std::string_view::npos) std::abort();
    // Whole lines before the first marker stay. The line it starts on may go: a cut joins the text
    // before it with a LF after it, which can make that text a marker of its own.
    std::string_view before = config.substr(0, first);
    const std::size_t line_start = before.rfind('\n');
    before = before.substr(0, line_start == std::string_view::npos ? 0 : line_start + 1);
    while (before.ends_with('\n')) before.remove_suffix(1);
    if (!rewritten.starts_with(before)) std::abort();
    if (rewritten.size() > config.size() + 2 + block.size()) std::abort();
    if (with_managed_block(rewritten) != rewritten) std::abort();
    return 0;
}
