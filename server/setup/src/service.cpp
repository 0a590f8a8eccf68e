#include "quolt/setup/service.hpp"

#include <chrono>

#include "quolt/setup/text.hpp"
#include "quolt/utf8.hpp"

namespace quolt::setup {

namespace {

// How much of the journal and of the command's own output a refusal quotes.
constexpr std::size_t kJournalTail = 2500;
constexpr std::size_t kOutputTail = 800;
// The session's limit for the whole wait: the polls themselves take about 15 s.
constexpr std::chrono::seconds kServingLimit{90};

}  // namespace

std::string serving_command(std::string_view unit, int port, int polls) {
    const std::string name = shell_quote(unit);
    const std::string tcp_port = std::to_string(port);
    // ss names each listener's processes as pid=<n>, so the unit's main process is found among
    // them.
    return "n=0; while :; do pid=$(systemctl show -p MainPID --value " + name +
           "); if [ \"${pid:-0}\" -gt 0 ] 2>/dev/null && systemctl is-active -q " + name +
           " && ss -Hltnp sport = :" + tcp_port +
           " | grep -q \"pid=$pid,\"; then exit 0; fi; n=$((n + 1)); if [ \"$n\" -ge " +
           std::to_string(polls) + " ]; then break; fi; sleep 0.5; done; echo \"" +
           std::string(unit) + ": $(systemctl is-active " + name +
           "), and no process of its own listens on TCP port " + tcp_port + "\"; exit 1";
}

void wait_until_serving(Server& server, std::string_view unit, int port) {
    const RunResult waited =
        server.run(serving_command(unit, port), RunOptions{.timeout = kServingLimit});
    if (waited.status == 0) return;
    throw unit_failure(server, unit,
                       std::string(unit) + " is not serving TCP port " + std::to_string(port) + ".",
                       waited.output);
}

Refusal unit_failure(Server& server, std::string_view unit, std::string_view headline,
                     std::string_view output) {
    const std::string journal =
        server.check("journalctl -u " + shell_quote(unit) + " -n 35 --no-pager || true");
    std::string message = std::string(headline) + " " + server.name() + " log:\n" +
                          std::string(utf8::suffix(journal, kJournalTail));
    if (!output.empty()) message += "\n" + std::string(utf8::suffix(output, kOutputTail));
    return Refusal(message);
}

}  // namespace quolt::setup
