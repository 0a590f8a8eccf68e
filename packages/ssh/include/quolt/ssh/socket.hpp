#pragma once
// A connected TCP socket as the system names it: a descriptor on POSIX, a SOCKET handle
// (pointer-sized, unsigned) on Windows. The same type as libssh's socket_t on each system, so that
// a session can be handed the socket as it is.
#include <cstdint>

namespace quolt::ssh {

#ifdef _WIN32
using Socket = std::uintptr_t;
inline constexpr Socket kNoSocket = ~Socket{0};  // INVALID_SOCKET
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

}  // namespace quolt::ssh
