/*
 * Reads the clock and blocks the calling thread for the length of a pause.
 */
#include "quolt/setup/pacer.hpp"

#include <thread>

namespace quolt::setup {

Pacer::Clock::time_point SteadyPacer::now() {
    return Clock::now();
}

void SteadyPacer::pause(std::chrono::milliseconds length) {
    std::this_thread::sleep_for(length);
}

}  // namespace quolt::setup
