#pragma once
// The six flows of the engine over its two sessions.
#include <memory>

#include "quolt/setup/context.hpp"
#include "quolt/setup/engine.hpp"
#include "quolt/setup/options.hpp"
#include "quolt/setup/server.hpp"

namespace quolt::setup {

struct Sessions {
    std::unique_ptr<Server> entry;
    std::unique_ptr<Server> exit;  // absent without --exit
};

void run_flow(Context& context, const Options& options, const CheckedOptions& checked,
              Sessions& sessions, Pacer& pacer, const Environment& environment);

}  // namespace quolt::setup
