/*
 * Wraps a console and a server so that an interruption ends the run at the next call on either.
 * Each method passes its arguments to the inner object through guarded, which hands the call to
 * interruptible with the shared flag. Callers need no checks of their own: they see Interrupted
 * thrown from an ordinary call.
 */
#include "interruption.hpp"

#include "quolt/setup/engine.hpp"

namespace quolt::setup {

namespace {

// Runs the call between two looks at the flag; a failure that the interruption caused (a read
// cut short by the signal) is reported as the interruption.
template <typename Call>
auto interruptible(const InterruptFlag& interrupted, Call call) -> decltype(call()) {
    // Looked at first, so no new command or question starts once the flag is set.
    if (interrupted()) throw Interrupted();
    try {
        // A void call has no result to keep in a variable, so it needs its own branch.
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            if (interrupted()) throw Interrupted();
        } else {
            auto result = call();
            // The result is dropped here, but what the call did on the server or console stands.
            if (interrupted()) throw Interrupted();
            return result;
        }
    } catch (const Interrupted&) {
        // Keeps an Interrupted from the try block as it is and away from the handler below.
        throw;
    } catch (...) {
        // With the flag unset, the failure is the call's own and goes on with its original type.
        if (interrupted()) throw Interrupted();
        throw;
    }
}

}  // namespace

// The methods' lambdas capture by reference, which holds because the call runs before guarded
// returns.
template <typename Call>
auto InterruptibleConsole::guarded(Call call) -> decltype(call()) {
    return interruptible(interrupted_, call);
}

void InterruptibleConsole::info(std::string_view line) {
    guarded([&] { inner_.info(line); });
}
void InterruptibleConsole::output(std::string_view chunk) {
    guarded([&] { inner_.output(chunk); });
}
void InterruptibleConsole::error_output(std::string_view chunk) {
    guarded([&] { inner_.error_output(chunk); });
}
std::string InterruptibleConsole::prompt(std::string_view question) {
    return guarded([&] { return inner_.prompt(question); });
}
std::string InterruptibleConsole::confirm_host_key(std::string_view host,
                                                   std::string_view fingerprint,
                                                   std::string_view question) {
    return guarded([&] { return inner_.confirm_host_key(host, fingerprint, question); });
}
std::string InterruptibleConsole::password(std::string_view question) {
    return guarded([&] { return inner_.password(question); });
}

template <typename Call>
auto InterruptibleServer::guarded(Call call) -> decltype(call()) {
    return interruptible(interrupted_, call);
}

// A command's nonzero status is a result and not an exception, so it reaches the caller unless the
// flag is set.
RunResult InterruptibleServer::run(std::string_view command, const RunOptions& options) {
    return guarded([&] { return inner_->run(command, options); });
}
std::string InterruptibleServer::check(std::string_view command, bool display) {
    return guarded([&] { return inner_->check(command, display); });
}
bool InterruptibleServer::exists(std::string_view path) {
    return guarded([&] { return inner_->exists(path); });
}
void InterruptibleServer::put(std::string_view path, std::string_view raw, unsigned mode) {
    guarded([&] { inner_->put(path, raw, mode); });
}
std::string InterruptibleServer::read(std::string_view path) {
    return guarded([&] { return inner_->read(path); });
}
// The flag is not polled during the wait: an interruption takes effect when the inner call returns
// or throws.
void InterruptibleServer::wait_online(std::chrono::milliseconds limit) {
    guarded([&] { inner_->wait_online(limit); });
}
HostKey InterruptibleServer::host_key() {
    return guarded([&] { return inner_->host_key(); });
}

}  // namespace quolt::setup
