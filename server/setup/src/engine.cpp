/*
 * Turns a command line into one setup run and its outcome into an exit status. run_command_line
 * calls setup_main and maps what it throws to a message and a number. setup_main parses and checks
 * the options before it opens a session, wraps the console and the servers so that an interruption
 * surfaces as an exception, and hands them to run_flow.
 */
#include "quolt/setup/engine.hpp"

#include <ostream>

#include "flows.hpp"
#include "interruption.hpp"
#include "quolt/setup/options.hpp"
#include "quolt/setup/remote.hpp"

namespace quolt::setup {

namespace {

std::unique_ptr<Server> open_remote(SetupConsole& console, const std::string& name,
                                    const std::string& host, int port,
                                    const std::optional<std::string>& key) {
    return std::make_unique<Remote>(console, name, host, port, key);
}

// Closes both sessions however the run ends; a session that cannot be closed cleanly is gone.
class ClosingSessions {
  public:
    explicit ClosingSessions(Sessions& sessions) : sessions_(sessions) {}
    ~ClosingSessions() {
        // Either pointer may be null: exit without --exit, and both when opening the entry session
        // failed.
        for (auto* session : {sessions_.entry.get(), sessions_.exit.get()}) {
            if (!session) continue;
            try {
                session->close();
            } catch (...) {
            }
        }
    }
    ClosingSessions(const ClosingSessions&) = delete;
    ClosingSessions& operator=(const ClosingSessions&) = delete;

  private:
    // Held by reference, so sessions assigned after the guard was built are closed too.
    Sessions& sessions_;
};

}  // namespace

void setup_main(const std::vector<std::string>& args, SetupConsole& operator_console,
                const Environment& environment) {
    // An absent flag becomes one that stays false, so the wrappers can call it without a test.
    const InterruptFlag interrupted =
        environment.interrupted ? environment.interrupted : InterruptFlag([] { return false; });
    InterruptibleConsole console(operator_console, interrupted);
    const Options options = parse_arguments(args);
    if (options.help) {
        const std::string text = usage_text();
        std::string_view usage = text;
        while (!usage.empty()) {
            // Without a further line end, end is npos, substr takes the rest and the view becomes
            // empty. "a\nb\n" gives "a" and "b", with no empty third line.
            auto end = usage.find('\n');
            console.info(usage.substr(0, end));
            usage.remove_prefix(end == std::string_view::npos ? usage.size() : end + 1);
        }
        return;
    }
    Context context{console, environment.resources};
    const CheckedOptions checked = check_options(options, context, environment.installer);

    const ServerFactory& open = environment.open_server ? environment.open_server : open_remote;
    SteadyPacer steady;
    Pacer& pacer = environment.pacer ? *environment.pacer : steady;
    Sessions sessions;
    // Built after sessions, so it is destroyed first, while they still exist; built before they
    // are opened, so a failure at the exit server still closes the entry session.
    ClosingSessions closing(sessions);
    auto session = [&](const char* name, const std::string& host, long long port) {
        return std::make_unique<InterruptibleServer>(
            open(console, name, host, int(port), options.key), interrupted);
    };
    sessions.entry = session("Entry", options.entry, options.entry_ssh_port);
    if (options.exit) sessions.exit = session("Exit", *options.exit, options.exit_ssh_port);
    run_flow(context, options, checked, sessions, pacer, environment);
}

int run_command_line(const std::vector<std::string>& args, SetupConsole& console,
                     const Environment& environment, std::ostream& err) {
    try {
        setup_main(args, console, environment);
        return 0;
    } catch (const UsageError& failure) {
        err << usage_text() << "\nquoltvpn-setup: error: " << failure.what() << std::endl;
        // Status 2 is kept for a wrong command line; the handlers below fall through to 1.
        return 2;
    } catch (const Refusal& failure) {
        err << "ERROR: " << failure.what() << std::endl;
    } catch (const Interrupted& failure) {
        err << "ERROR: " << failure.what() << std::endl;
    } catch (const OsError& failure) {
        err << "ERROR: " << failure.what() << std::endl;
    } catch (const SshError& failure) {
        err << "ERROR: " << failure.what() << std::endl;
    } catch (const Error& failure) {
        err << failure.kind() << ": " << failure.what() << std::endl;
    } catch (const std::exception& failure) {
        err << "unexpected failure: " << failure.what() << std::endl;
    }
    return 1;
}

}  // namespace quolt::setup
