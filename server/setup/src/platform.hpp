#pragma once
// What the sessions need from the operating system, behind a few small functions.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "quolt/setup/socket.hpp"

namespace quolt::setup::platform {

// The home folder of the account that runs the engine, from the account database.
std::filesystem::path account_home();

// A connected TCP socket to host:port within `limit`. Throws TimeoutError or OsError, the message
// beginning with `name`.
Socket connect_tcp(const std::string& name, const std::string& host, int port,
                   std::chrono::milliseconds limit);

void close_socket(Socket socket);

// Ends both directions of a connected socket, so that any call blocked on it returns; safe from
// another thread while one uses it.
void shutdown_socket(Socket socket);

// Runs `read` with echo switched off when `in` is a terminal; returns whether it was.
bool without_echo(std::FILE* in, const std::function<void()>& read);

// Overwrites a secret before its memory is given back.
void secure_zero(std::string& secret);

}  // namespace quolt::setup::platform
