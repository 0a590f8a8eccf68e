// Any sshd_config is refused or rewritten to end in one empty line and the managed block, with
// the text before its first managed block kept; rewriting a result that holds one block changes
// nothing.
#include <cstdlib>
#include <string>
#include <string_view>

#include "quolt/errors.hpp"
#include "quolt/setup/socks.hpp"

namespace {

std::size_t occurrences(std::string_view text, std::string_view marker) {
    std::size_t count = 0;
    for (auto at = text.find(marker); at != std::string_view::npos;
         at = text.find(marker, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace quolt::setup::socks;
    const std::string_view config(reinterpret_cast<const char*>(data), size);
    std::string rewritten;
    try {
        rewritten = with_managed_block(config);
    } catch (const quolt::Refusal&) {
        if (occurrences(config, kBeginMarker) == occurrences(config, kEndMarker) &&
            config.find(kEndMarker) > config.find(kBeginMarker) &&
            config.find(kBeginMarker) != std::string_view::npos) {
            std::abort();  // paired markers, the end after the first begin
        }
        return 0;
    }
    const std::string block = managed_block();
    if (!rewritten.ends_with("\n\n" + block)) std::abort();
    std::string_view before = config.substr(0, config.find(kBeginMarker));
    while (before.ends_with('\n')) before.remove_suffix(1);
    if (!rewritten.starts_with(before)) std::abort();
    if (rewritten.size() > config.size() + 2 + block.size()) std::abort();
    if (occurrences(rewritten, kBeginMarker) == 1 && occurrences(rewritten, kEndMarker) == 1 &&
        with_managed_block(rewritten) != rewritten) {
        std::abort();
    }
    return 0;
}
