// A worker program with a scripted stand-in for the setup engine, for tests that run the worker
// (or the control service's jobs) as real child processes. The script is the file named by
// QUOLT_STANDIN_SCRIPT, one step a line: a verb, a blank, its text ("\n" and "\r" written as
// backslash escapes).
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "quolt/setup/engine.hpp"
#include "quolt/setup/options.hpp"
#include "quolt/utf8.hpp"
#include "quolt/worker.hpp"

namespace {

// Only \n and \r are escapes; a backslash before anything else, another backslash included, is
// copied as it stands. So a script cannot spell a literal backslash followed by an n.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'r')) {
            out += text[++i] == 'n' ? '\n' : '\r';
        } else {
            out += text[i];
        }
    }
    return out;
}

// Runs the steps in order until the script ends, which counts as a successful setup, or a step
// throws, which `run` reports as a failure. `events` is the protocol stream itself, and only the
// `raw` step writes to it directly.
void play(const char* script, std::FILE* events, const std::vector<std::string>& arguments,
          quolt::setup::SetupConsole& console) {
    std::ifstream steps(script);
    if (!steps) throw quolt::OsError("no stand-in script");
    for (std::string step; std::getline(steps, step);) {
        const auto blank = step.find(' ');
        const std::string verb = step.substr(0, blank);
        // A step without a blank is all verb, with an empty text. Only the first blank separates,
        // so later ones stay in the text.
        const std::string text = blank == std::string::npos ? "" : unescape(step.substr(blank + 1));
        if (verb == "info") {
            console.info(text);
        } else if (verb == "output") {
            console.output(text);
        } else if (verb == "error") {
            console.error_output(text);
        } else if (verb == "prompt") {
            console.info("answer=" + console.prompt(text));
        } else if (verb == "host-key") {
            // "<host> <fingerprint> <question>"
            const auto first = text.find(' ');
            // Host and fingerprint end at the first two blanks and the question keeps the rest: "h
            // f Trust it?" gives first = 1 and second = 3, hence "h", "f" and "Trust it?".
            const auto second = text.find(' ', first + 1);
            console.info("answer=" +
                         console.confirm_host_key(text.substr(0, first),
                                                  text.substr(first + 1, second - first - 1),
                                                  text.substr(second + 1)));
        } else if (verb == "password") {
            // Only the length in characters is logged, so a test can tell that the password
            // arrived without it entering the events.
            console.info("credential " +
                         std::to_string(quolt::utf8::length(console.password(text))));
        } else if (verb == "environment") {
            console.info(std::string("token ") +
                         (std::getenv("QUOLT_TOKEN") ? "present" : "absent"));
            int sockets = 0;
            for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
                // With the error code, a descriptor that is gone by the time its link is read
                // counts as no socket instead of throwing.
                std::error_code error;
                if (std::filesystem::read_symlink(entry.path(), error)
                        .string()
                        .starts_with("socket:"))
                    ++sockets;
            }
            console.info("sockets " + std::to_string(sockets));
        } else if (verb == "mark") {
            std::ofstream(text) << "alive\n";
        } else if (verb == "pid") {
            // The temporary stream closes at the end of this statement, before the rename, so
            // whoever waits for the final name finds the whole number in it.
            std::ofstream(text + ".tmp") << ::getpid() << "\n";
            std::filesystem::rename(text + ".tmp", text);
        } else if (verb == "ignore-interrupts") {
            // Replaces the handler set in `main`: a Ctrl-C then neither raises the flag nor ends
            // standard input.
            std::signal(SIGINT, SIG_IGN);
        } else if (verb == "arguments") {
            std::string joined;
            for (const auto& argument : arguments) joined += argument + "|";
            console.info(joined);
        } else if (verb == "lines") {
            for (int i = 1; i <= std::stoi(text); ++i) console.info("line " + std::to_string(i));
        } else if (verb == "stdout") {
            // Descriptor 1 leads to standard error by now, so this text must not show up among the
            // events.
            std::fputs(text.c_str(), stdout);
            std::fflush(stdout);
        } else if (verb == "raw") {
            std::fputs((text + "\n").c_str(), events);
            std::fflush(events);
        } else if (verb == "close-input") {
            std::fclose(stdin);
        } else if (verb == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(text)));
        } else if (verb == "usage") {
            throw quolt::setup::UsageError(text);
        } else if (verb == "refuse") {
            throw quolt::Refusal(text);
        } else if (verb == "crash") {
            // No exception leaves this step, so `run` gets no chance to write its `complete`
            // event.
            std::abort();
        } else {
            throw quolt::OsError("unknown stand-in step");
        }
    }
}

}  // namespace

int main() {
    quolt::worker::catch_interrupts();
    const char* script = std::getenv("QUOLT_STANDIN_SCRIPT");
    std::FILE* events = quolt::worker::take_standard_output();
    return quolt::worker::run(
        stdin, events,
        [&](const std::vector<std::string>& arguments, quolt::setup::SetupConsole& console) {
            try {
                play(script, events, arguments, console);
            } catch (...) {
                // As the engine reports it: whatever a Ctrl-C cut short ends as the interruption.
                if (quolt::worker::interrupted()) throw quolt::setup::Interrupted();
                // Without a Ctrl-C the failure keeps its own type, from which `run` takes the
                // reported kind.
                throw;
            }
        });
}
