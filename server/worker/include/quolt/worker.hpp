#pragma once
// The provisioning worker: one setup run in a child process of the control service, reported in
// JSON lines. It reads one request line, drives the setup engine with a console bound to the
// protocol, relays host-key questions, and ends with exactly one `complete` event.
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quolt/errors.hpp"
#include "quolt/json.hpp"
#include "quolt/setup/console.hpp"

namespace quolt::worker {

// The longest line the worker reads. The largest valid request (two passwords and a key path of
// the longest allowed length, every character escaped as a surrogate pair) stays well below it.
inline constexpr std::size_t max_input_line = 256 * 1024;

// A protocol line is cut to this many characters in a `log` event.
inline constexpr std::size_t max_log_characters = 2000;

// The most of an unfinished line (the text after an output stream's last LF) that the worker
// holds, in bytes: a line that goes on past it keeps only its first max_log_characters
// characters (at most 8000 bytes) and whether it carried a secret, so an engine output without
// line ends cannot use up memory.
inline constexpr std::size_t max_partial_line_bytes = 16 * 1024;

inline constexpr std::string_view masked_line = "[секрет скрыт]";

// The control service closed the worker's input while a question waited.
class Cancelled : public Error {
  public:
    Cancelled() : Error("Setup cancelled") {}
    const char* kind() const noexcept override { return "Cancelled"; }
};

struct Request {
    json::Json deployment;  // validated, canonical
    std::string mode;       // "install" or "upgrade"
    std::map<std::string, std::string> passwords;
};

// Parses and checks the request line: a JSON object with a valid `deployment`, an optional
// `mode` and an optional `credentials` object of strings.
Request parse_request(std::string_view line);

// Parses an answer line and returns its `answer` text.
std::string parse_answer(std::string_view line);

// The next line of `in` without its LF (and without a CR before it); nothing at the end of input.
// ValidationError when the line grows beyond max_input_line bytes.
std::optional<std::string> read_line(std::FILE* in);

// The setup engine's argument list for a validated deployment and a mode.
std::vector<std::string> engine_arguments(const json::Json& deployment, std::string_view mode);

// Whether a line looks like it carries a secret and must be masked whole.
bool looks_secret(std::string_view line);

// The setup engine as the worker calls it: the argument list and the bound console.
using Engine = std::function<void(const std::vector<std::string>&, setup::SetupConsole&)>;

// The whole run over `in` (request and answers) and `out` (events). Returns the exit status: 0
// after "success", 1 after "failed". Nothing escapes it.
int run(std::FILE* in, std::FILE* out, const Engine& engine);

// Takes the process's standard output for the events alone: returns a stream on it and points
// descriptor 1 elsewhere, so that nothing else the process prints reaches the protocol stream.
// Writes to a reader that has gone fail instead of ending the process.
std::FILE* take_standard_output();

// From now on Ctrl-C (SIGINT) only raises the flag that `interrupted` reads and ends standard
// input, so that a read that waits for an answer returns at once and the engine stops at its next
// safe point with an Interrupted failure. Unlike the setup command line, a second one does not
// end the process at once: a Ctrl-C typed at the control service's terminal reaches the worker
// besides the one the service sends when it stops, and the service kills a worker that does not
// end in time. On Windows, where the service ends a worker outright, a console's Ctrl-C or
// Ctrl-Break only raises the flag.
void catch_interrupts();
bool interrupted();

// The run mode of both programs: catches Ctrl-C, takes standard output, then runs the real setup
// engine with the resource folder over standard input and the taken output.
int provision_worker(const std::filesystem::path& resources);

}  // namespace quolt::worker
