#pragma once
// The part of a command's output that its owner keeps. The console sees every chunk as it
// arrives; what is kept for failure messages and for reading a command's answer is only the end,
// so that a command that never stops printing cannot use up the owner's memory.
#include <cstddef>
#include <string>
#include <string_view>

namespace quolt::ssh {

class OutputTail {
  public:
    // 512 KiB of both streams together, in arrival order: every answer that the engine reads
    // back (a few KiB at most) arrives whole, and a failure message needs only 3500 characters.
    static constexpr std::size_t kDefaultLimit = 512 * 1024;

    explicit OutputTail(std::size_t limit = kDefaultLimit) : limit_(limit) {}

    // Appends well-formed UTF-8 text. Older text is let go in whole characters; between trims at
    // most twice the limit is held.
    void append(std::string_view text);
    // Everything appended while it fits in the limit, else its last whole characters within it.
    std::string_view text() const;
    std::string take();

  private:
    std::size_t limit_;
    std::string kept_;
};

}  // namespace quolt::ssh
