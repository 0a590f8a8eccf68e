#pragma once
// What the operator's console needs from the operating system.
#include <cstdio>
#include <functional>

namespace quolt::setup::platform {

// Runs `read` with echo switched off when `in` is a terminal; returns whether it was.
bool without_echo(std::FILE* in, const std::function<void()>& read);

}  // namespace quolt::setup::platform
