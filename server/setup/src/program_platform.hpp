#pragma once
// What the standalone setup program needs from the operating system.
#include <filesystem>

namespace quolt::setup::platform {

// From now on the first Ctrl-C only raises the flag that interrupted() reads, and cuts a blocking
// read of the terminal short; a second one ends the process at once with "ERROR: " and status 1.
void catch_interrupts();
bool interrupted();

// The running program's own file.
std::filesystem::path executable_path();

}  // namespace quolt::setup::platform
