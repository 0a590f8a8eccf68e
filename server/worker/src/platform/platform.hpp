#pragma once
#include <cstdio>

namespace quolt::worker::platform {

// Takes the process's standard output for the protocol alone: returns a stream on a copy of it,
// then points descriptor 1 at standard error, so that whatever else writes to standard output
// lands there. A reader that has gone away makes writes fail instead of ending the process.
std::FILE* take_standard_output();

// See quolt::worker::catch_interrupts.
void catch_interrupts();
bool interrupted();

}  // namespace quolt::worker::platform
