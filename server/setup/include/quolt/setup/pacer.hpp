#pragma once
// The clock and the pauses of the installation loop, replaceable so that tests run every branch
// of the loop without waiting.
#include <chrono>

namespace quolt::setup {

class Pacer {
  public:
    using Clock = std::chrono::steady_clock;
    virtual ~Pacer() = default;
    virtual Clock::time_point now() = 0;
    virtual void pause(std::chrono::milliseconds length) = 0;
};

// Real time: the monotonic clock and a plain sleep.
class SteadyPacer : public Pacer {
  public:
    Clock::time_point now() override;
    void pause(std::chrono::milliseconds length) override;
};

}  // namespace quolt::setup
