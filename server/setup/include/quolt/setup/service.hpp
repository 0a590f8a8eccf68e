#pragma once
// The services that the stages start on a server: whether one really came up, and the refusal that
// shows its journal when it did not.
#include <string>
#include <string_view>

#include "quolt/errors.hpp"
#include "quolt/setup/server.hpp"

namespace quolt::setup {

// How many times, half a second apart, a started service is looked at before it counts as dead:
// about 15 s, enough for Python or Xray to start listening on a small server.
inline constexpr int kServingPolls = 30;

// A shell command that exits 0 as soon as `unit` is active and its main process listens on TCP
// `port`, looking `polls` times, half a second apart; then it prints the unit's state and exits 1.
// The listener must be the unit's own: `systemctl restart` returns at once for a simple service
// that then dies on a port someone else holds, and that port listens all the same.
std::string serving_command(std::string_view unit, int port, int polls = kServingPolls);

// Waits, within the one command above on the open session (the servers limit new connections),
// until `unit` serves TCP `port`; Refusal with the unit's journal tail when it does not.
void wait_until_serving(Server& server, std::string_view unit, int port);

// The refusal for a unit on `server` that is not running: `headline`, then "<server name> log:"
// and the last lines of the unit's journal, then the end of `output` (what the command that started
// or watched the unit printed) when there is any.
Refusal unit_failure(Server& server, std::string_view unit, std::string_view headline,
                     std::string_view output = {});

}  // namespace quolt::setup
