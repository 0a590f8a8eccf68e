// The engine's side of a session: the operator's questions and the engine's refusals around the
// session core's connection.
#include <algorithm>
#include <thread>
#include <utility>

#include "quolt/setup/remote.hpp"
#include "quolt/setup/text.hpp"
#include "quolt/utf8.hpp"

namespace quolt::setup {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Limits how much of a failed command's output goes into the refusal; the end is kept.
constexpr std::size_t kFailureTail = 3500;

// The tests run in order and the first match names the failure; an error that matches none is
// called an SSH failure.
std::string failure_kind(const Error& failure) {
    if (dynamic_cast<const ConnectionLost*>(&failure)) return "end of stream";
    if (dynamic_cast<const TimeoutError*>(&failure)) return "timeout";
    if (dynamic_cast<const OsError*>(&failure)) return "OS/I-O error";
    return "SSH failure";
}

}  // namespace

// The login user is fixed to root. The confirmation and the session work with the same default
// known-hosts file.
Remote::Remote(SetupConsole& console, std::string name, std::string host, int port,
               std::optional<std::string> key)
    : console_(console),
      key_(std::move(key)),
      confirm_(console, default_known_hosts()),
      session_(ssh::Endpoint{std::move(name), std::move(host), port, "root"}, default_known_hosts(),
               confirm_) {}

// The session is closed before the password is wiped, because login() hands the session a pointer
// to it.
Remote::~Remote() {
    close();
    if (password_) ssh::secure_zero(*password_);
}

void Remote::set_timings(const RemoteTimings& timings) {
    std::lock_guard lock(mutex_);
    session_.set_timings(timings);
    reconnect_pause_ = timings.reconnect_pause;
}

// The result points into password_ and its callback captures this, so it is meant for immediate
// use and must not be kept past a change of the password.
ssh::Login Remote::login(bool offer_keys) const {
    ssh::Login login;
    if (key_) login.key_file = fs::path(*key_);
    login.offer_keys = offer_keys;
    if (password_) login.password = &*password_;
    login.unusable_key = [this](const fs::path& path, std::string_view reason) {
        console_.info(name() + ": cannot use the SSH key " + path.string() + " (" +
                      std::string(reason) +
                      "); trying the agent, the default keys and the password.");
    };
    return login;
}

// run_locked(), put() and others call this with mutex_ already held, so the mutex has to be
// recursive.
void Remote::connect(bool ask_password) {
    std::lock_guard lock(mutex_);
    if (session_.alive()) return;
    log_in(ask_password);
}

// Tries the keys together with any password already known. After KeysCutOff a known password gets
// a second attempt without the keys. Only then is the operator asked, and only if ask_password
// allows it; otherwise the last refusal is thrown.
void Remote::log_in(bool ask_password) {
    std::optional<ssh::AuthenticationFailed> refused;
    try {
        session_.open(login(true));
        return;
    } catch (const ssh::KeysCutOff& cut) {
        refused = cut;
        if (password_) {
            try {
                session_.open(login(false));
                return;
            } catch (const ssh::AuthenticationFailed& again) {
                refused = again;
            }
        }
    } catch (const ssh::AuthenticationFailed& failure) {
        refused = failure;
    }
    if (!ask_password) throw *refused;
    console_.info("Authentication by SSH key failed on " + name() + " (" + host() + ").");
    // Wiped before the assignment, which may release the old buffer with its characters still in
    // it.
    if (password_) ssh::secure_zero(*password_);
    // The password stays in password_, so a later reconnect, such as the one in wait_online(), can
    // log in without a prompt.
    password_ = console_.password("root password for " + name() + ": ");
    // The keys were refused already; offering them again could only use up the server's
    // attempts before the password is heard.
    session_.open(login(false));
}

void Remote::close() {
    std::lock_guard lock(mutex_);
    session_.close();
}

RunResult Remote::run(std::string_view command, const RunOptions& options) {
    std::lock_guard lock(mutex_);
    return run_locked(command, options, true);
}

// The caller holds mutex_. With allow_disconnect, a connection lost during the command gives a
// result without a status but with the output received so far; without it, the failure is thrown.
// A failure to connect in the first place is thrown in both cases.
RunResult Remote::run_locked(std::string_view command, const RunOptions& options,
                             bool ask_password) {
    connect(ask_password);
    RunResult result;
    // The console gets every chunk; the result keeps only the end of the output.
    ssh::OutputTail kept;
    // One decoder for each stream: a character split between two chunks waits for its remaining
    // bytes, and bytes of the other stream cannot land in the middle of it.
    utf8::StreamDecoder out_text;
    utf8::StreamDecoder err_text;
    auto take = [&](utf8::StreamDecoder& decoder, std::string_view bytes, bool is_stderr) {
        std::string text = decoder.feed(bytes);
        if (text.empty()) return;
        kept.append(text);
        if (!options.display) return;
        if (is_stderr) {
            console_.error_output(text);
        } else {
            console_.output(text);
        }
    };
    // Flushes what the decoders still hold back, then moves the kept tail into the result. It has
    // to run after the last chunk, on a normal end and on a disconnect alike.
    auto finish_text = [&] {
        std::string rest = out_text.finish();
        kept.append(rest);
        if (options.display && !rest.empty()) console_.output(rest);
        rest = err_text.finish();
        kept.append(rest);
        if (options.display && !rest.empty()) console_.error_output(rest);
        result.output = kept.take();
    };
    const ssh::OutputSinks sinks{
        [&](std::string_view bytes) { take(out_text, bytes, false); },
        [&](std::string_view bytes) { take(err_text, bytes, true); },
    };

    int status = -1;
    try {
        status = session_.exec(command, sinks, options.timeout).status;
    } catch (const Error& failure) {
        // Errors outside the SSH and OS families are no disconnect, so allow_disconnect does not
        // apply to them. The session is dropped since its command was cut off midway.
        if (!dynamic_cast<const SshError*>(&failure) && !dynamic_cast<const OsError*>(&failure)) {
            session_.close();
            throw;
        }
        finish_text();
        session_.close();
        if (!options.allow_disconnect) throw;
        console_.info(name() +
                      ": SSH disconnected (possible installer reboot): " + failure_kind(failure));
        result.status.reset();
        return result;
    } catch (...) {
        session_.close();
        throw;
    }
    finish_text();
    // A negative status counts as a disconnect here, so the caller sees an empty status instead of
    // -1.
    if (status < 0 && options.allow_disconnect) {
        session_.close();
        result.status.reset();
        return result;
    }
    result.status = status;
    return result;
}

std::string checked_output(const Server& server, std::string_view command,
                           const RunResult& result) {
    // A result without a status counts as a failure and is reported as exit=-1.
    const int status = result.status.value_or(-1);
    if (status != 0) {
        throw Refusal(server.name() + ": command failed (exit=" + std::to_string(status) +
                      "): " + std::string(command) + "\n" +
                      std::string(utf8::suffix(result.output, kFailureTail)));
    }
    return result.output;
}

std::string Remote::check(std::string_view command, bool display) {
    return checked_output(*this, command, run(command, RunOptions{.display = display}));
}

// test -s asks for a size above zero, so an empty file counts as missing.
bool Remote::exists(std::string_view path) {
    return run("test -s " + shell_quote(path)).status == 0;
}

HostKey Remote::host_key() {
    std::lock_guard lock(mutex_);
    connect(true);
    return session_.host_key();
}

void Remote::put(std::string_view path, std::string_view raw, unsigned mode) {
    std::string data(raw);
    // Only data that starts with "#!" loses the CR of each CRLF: the kernel would otherwise look
    // for an interpreter whose name ends in a carriage return. A lone CR stays, so "a\r\nb\rc"
    // becomes "a\nb\rc". Other data is sent unchanged.
    if (data.starts_with("#!")) {
        std::string script;
        script.reserve(data.size());
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
            script += data[i];
        }
        data = std::move(script);
    }
    std::lock_guard lock(mutex_);
    connect(true);
    session_.put(path, data, mode);
}

std::string Remote::read(std::string_view path) {
    std::lock_guard lock(mutex_);
    connect(true);
    return session_.read(path);
}

// Closing the session first keeps a connection from before the reboot from answering the probe.
// The operator is not asked for a password here, and mutex_ stays held for the whole wait, so
// other threads using this object block until it ends.
void Remote::wait_online(milliseconds limit) {
    std::lock_guard lock(mutex_);
    session_.close();
    const auto deadline = Clock::now() + limit;
    std::optional<std::string> last_failure;
    while (Clock::now() < deadline) {
        try {
            connect(false);
            // The probe may not outlast the wait itself.
            auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            RunOptions options;
            // The probe gets at least a second, even with 400 ms left, and at most the default
            // timeout.
            options.timeout = std::clamp(left, milliseconds(1000), options.timeout);
            if (run_locked("id -u", options, false).status == 0) return;
        } catch (const SshError& failure) {
            last_failure = failure.what();
            session_.close();
        } catch (const OsError& failure) {
            last_failure = failure.what();
            session_.close();
        }
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        // The pause is cut to the time left: with a pause of 5 s and 2 s remaining, it sleeps 2 s.
        std::this_thread::sleep_for(std::min<Clock::duration>(reconnect_pause_, left));
    }
    throw Refusal(name() + ": SSH did not return after installation/reboot: " +
                  last_failure.value_or("the server answered, but \"id -u\" never succeeded"));
}

}  // namespace quolt::setup
