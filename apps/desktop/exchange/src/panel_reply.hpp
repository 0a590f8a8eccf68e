#pragma once
// What the panel download makes of the bytes of the panel's reply.
#include <cstddef>
#include <string>

#include <quolt/profiles.hpp>
#include <quolt/utf8.hpp>

namespace quolt::exchange {

// The most the download reads of a reply: one byte more than a profile with a byte-order mark may
// have, which tells a long reply from one that just fits; a cut reply is never taken for a whole
// one.
inline constexpr std::size_t max_reply_bytes =
    utf8::byte_order_mark.size() + profiles::max_profile_bytes + 1;

// The profile text of a reply body (at most max_reply_bytes of it): one leading byte-order mark
// dropped; "Слишком большой профиль" when longer than a profile may be; a ValidationError when it
// is not UTF-8.
std::string reply_text(std::string body);

}  // namespace quolt::exchange
