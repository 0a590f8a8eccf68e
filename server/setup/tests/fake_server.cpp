/*
 * Plays one server in memory: each remote operation first passes through enter, which records it,
 * raises a failure the test has set up and keeps the connection flag. Commands then go to answer,
 * which searches the scripted replies and falls back on the file table; put, read and exists use
 * that table directly. Replies and failures have to be registered before the calls they concern.
 * The queries at the end work from the recorded calls.
 */
#include "fake_server.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "quolt/errors.hpp"
#include "quolt/setup/text.hpp"
#include "quolt/utf8.hpp"

namespace quolt::setup::testing {

namespace {

// Pads to four digits, so 0750 gives "0750" and 0 gives "0000", the form that order tests compare.
std::string octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

}  // namespace

// Tests compare these lines literally, so a changed word breaks them. Data, options and limit are
// left out; a test that needs those looks at the recorded call itself.
std::string describe(const Call& call) {
    switch (call.kind) {
        case Call::Kind::run:
            return "run " + call.target;
        case Call::Kind::check:
            return "check " + call.target;
        case Call::Kind::exists:
            return "exists " + call.target;
        case Call::Kind::put:
            return "put " + call.target + " " + octal(call.mode);
        case Call::Kind::read:
            return "read " + call.target;
        case Call::Kind::wait_online:
            return "wait_online";
        case Call::Kind::host_key:
            return "host_key";
        case Call::Kind::close:
            return "close";
    }
    // Reached only by a value outside the enumeration, since each kind returns above.
    return "?";
}

// The failure mark appears only in printed calls. describe leaves it out, so a transcript shows a
// failed call like any other.
std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << describe(call) << (call.failed ? " (failed)" : "");
}

FakeServer::FakeServer(std::string name, std::string host, int port)
    : name_(std::move(name)), host_(std::move(host)), port_(port) {}

// The call is recorded and written to the journal before failures are looked at, so a failing call
// shows up in both. Failures are tried in the order they were added and the first that applies is
// thrown. They stay in the list: a predicate can fire again, while a call number comes up once.
void FakeServer::enter(Call call) {
    calls_.push_back(std::move(call));
    if (journal) journal->push_back(name_ + ": " + describe(calls_.back()));
    // Taken after the call was added, so the first call has number 1.
    const std::size_t number = calls_.size();
    for (const auto& failure : failures_) {
        // A number of 0 marks a failure that goes by its predicate, which is why call numbers
        // start at 1.
        const bool applies =
            failure.at != 0 ? failure.at == number : failure.applies(calls_.back());
        if (applies) {
            calls_.back().failed = true;
            connected_ = false;
            std::rethrow_exception(failure.error);
        }
    }
    // Any call but close that gets this far counts as connected, so the next successful call after
    // a failure opens the session again.
    connected_ = calls_.back().kind != Call::Kind::close;
}

void FakeServer::close() {
    enter({.kind = Call::Kind::close});
}

// A failure thrown by enter leaves before a reply is looked up, so the failed command uses up no
// scripted reply.
RunResult FakeServer::run(std::string_view command, const RunOptions& options) {
    enter({.kind = Call::Kind::run, .target = std::string(command), .options = options});
    RunResult result = answer(command);
    // An absent status means the connection was lost; the real session is closed then.
    if (!result.status) connected_ = false;
    return result;
}

// Takes its answer from the same replies as run, but a failing status such as 1 becomes a Refusal
// instead of a result.
std::string FakeServer::check(std::string_view command, bool display) {
    enter({.kind = Call::Kind::check,
           .target = std::string(command),
           .options = RunOptions{.display = display}});
    return checked_output(*this, command, answer(command));
}

// An empty file counts as absent here, although "test -e" on the same path answers 0.
bool FakeServer::exists(std::string_view path) {
    enter({.kind = Call::Kind::exists, .target = std::string(path)});
    const auto found = files.find(path);
    return found != files.end() && !found->second.bytes.empty();
}

void FakeServer::put(std::string_view path, std::string_view raw, unsigned mode) {
    enter({.kind = Call::Kind::put,
           .target = std::string(path),
           .data = std::string(raw),
           .mode = mode});
    // Stored after enter, so a put that fails leaves the old file as it was. Otherwise both bytes
    // and mode are replaced.
    files[std::string(path)] = FakeFile{std::string(raw), mode};
}

std::string FakeServer::read(std::string_view path) {
    enter({.kind = Call::Kind::read, .target = std::string(path)});
    const auto found = files.find(path);
    if (found == files.end()) {
        // The call is already recorded by now, but it isn't marked as failed and the connection
        // stays open: this error comes from the file table and not from an injected failure.
        throw OsError(name_ + ": cannot open " + std::string(path) + ": No such file");
    }
    return found->second.bytes;
}

void FakeServer::wait_online(std::chrono::milliseconds limit) {
    // Returns without waiting; the limit is kept in the call for tests to look at.
    enter({.kind = Call::Kind::wait_online, .limit = limit});
}

HostKey FakeServer::host_key() {
    enter({.kind = Call::Kind::host_key});
    return key;
}

FakeServer& FakeServer::reply(std::string pattern, RunResult result, int uses) {
    replies_.push_back({std::move(pattern), false,
                        [result](FakeServer&, std::string_view) { return result; }, uses});
    return *this;
}

FakeServer& FakeServer::reply_exact(std::string command, RunResult result, int uses) {
    replies_.push_back({std::move(command), true,
                        [result](FakeServer&, std::string_view) { return result; }, uses});
    return *this;
}

FakeServer& FakeServer::reply_with(std::string pattern, Answer answer, int uses) {
    replies_.push_back({std::move(pattern), false, std::move(answer), uses});
    return *this;
}

FakeServer& FakeServer::fail_at(std::size_t call_number, std::exception_ptr error) {
    // The empty predicate is not called, because enter asks it only when the number is 0.
    failures_.push_back({call_number, {}, std::move(error)});
    return *this;
}

FakeServer& FakeServer::fail_on(std::function<bool(const Call&)> predicate,
                                std::exception_ptr error) {
    failures_.push_back({0, std::move(predicate), std::move(error)});
    return *this;
}

FakeServer& FakeServer::fail_on_command(std::string pattern, std::exception_ptr error) {
    return fail_on(
        [pattern = std::move(pattern)](const Call& call) {
            // Limited to commands, so a put or read whose path contains the pattern goes through.
            return (call.kind == Call::Kind::run || call.kind == Call::Kind::check) &&
                   call.target.find(pattern) != std::string::npos;
        },
        std::move(error));
}

// Searches from the newest reply back, so a test can script a general answer first and a special
// case after it.
RunResult FakeServer::answer(std::string_view command) {
    for (auto reply = replies_.rbegin(); reply != replies_.rend(); ++reply) {
        if (reply->uses < 0) continue;  // used up
        const bool matches = reply->exact ? command == reply->pattern
                                          : command.find(reply->pattern) != std::string_view::npos;
        if (!matches) continue;
        // A reply with 2 uses goes to 1, then to 0 and at once to -1. Left at 0 it would count as
        // unlimited.
        if (reply->uses > 0 && --reply->uses == 0) reply->uses = -1;
        // Copied first: the answer may add replies, which moves the list.
        Answer answer = reply->answer;
        return answer(*this, command);
    }
    // Asked after the replies, so a scripted reply can override what the file table would say.
    if (auto result = file_test(command)) return *result;
    return RunResult{0, ""};
}

// In "test -e /a" the letter is at index 6, a space at 7 and the path starts at 8; the minimum of
// 9 characters leaves at least one for the path.
std::optional<RunResult> FakeServer::file_test(std::string_view command) const {
    if (!command.starts_with("test -") || command.size() < 9 || command[7] != ' ') {
        return std::nullopt;
    }
    const char test = command[6];
    const std::string_view path = command.substr(8);
    // A space means more than one plain path, as in "test -f /a && reboot", so such a command is
    // not treated as a file test.
    if (path.find(' ') != std::string_view::npos || (test != 'e' && test != 'f' && test != 's')) {
        return std::nullopt;
    }
    const auto found = files.find(path);
    const bool holds = found != files.end() && (test != 's' || !found->second.bytes.empty());
    return RunResult{holds ? 0 : 1, ""};
}

std::vector<std::string> FakeServer::transcript() const {
    std::vector<std::string> lines;
    for (const auto& call : calls_) lines.push_back(describe(call));
    return lines;
}

// Commands that failed are included, since enter records them before it throws.
std::vector<std::string> FakeServer::commands() const {
    std::vector<std::string> found;
    for (const auto& call : calls_) {
        if (call.kind == Call::Kind::run || call.kind == Call::Kind::check) {
            found.push_back(call.target);
        }
    }
    return found;
}

// Returns copies, which stay valid when later calls make the recorded list grow.
std::vector<Call> FakeServer::puts_to(std::string_view path) const {
    std::vector<Call> found;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(found), [&](const Call& call) {
        return call.kind == Call::Kind::put && call.target == path;
    });
    return found;
}

}  // namespace quolt::setup::testing
