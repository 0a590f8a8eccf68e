#pragma once
// What the sessions need from the operating system, behind a few small functions. Kept apart from
// quolt/ssh.hpp: the Windows probe that tests these calls under Wine is built by a MinGW whose
// thread model has no std::mutex, so it must not see the session's header.
#include <chrono>
#include <filesystem>
#include <string>

#include "quolt/ssh/socket.hpp"

namespace quolt::ssh {

// Overwrites a secret before its memory is given back (declared in quolt/ssh.hpp as well).
void secure_zero(std::string& secret);

namespace platform {

// The home folder of the account that runs the program, from the account database.
std::filesystem::path account_home();

// A connected TCP socket to host:port within `limit`, never inherited by child processes.
// Throws TimeoutError or OsError, the message beginning with `name`.
Socket connect_tcp(const std::string& name, const std::string& host, int port,
                   std::chrono::milliseconds limit);

void close_socket(Socket socket);

// Ends both directions of a connected socket, so that any call blocked on it returns; safe from
// another thread while one uses it.
void shutdown_socket(Socket socket);

}  // namespace platform
}  // namespace quolt::ssh
