// quoltvpn-control: the control service run by itself, as a long-lived process. Provisioning starts
// this same executable with --provision-worker, which makes it the worker instead.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <quolt/control.hpp>
#include <quolt/files.hpp>
#include <quolt/worker.hpp>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace {

constexpr std::string_view provision_worker_flag = "--provision-worker";
constexpr std::uint16_t default_port = 8790;

struct Options {
    std::string bind = "127.0.0.1";
    std::uint16_t port = default_port;
    std::string data;
};

// Digits only, so a sign, a space or an empty text is refused, while leading zeros and port 0
// pass. The cap of five characters keeps the sum at 99999 or less, so it cannot overflow before
// the range check: "65536" gets through the loop and fails there.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

int usage(const std::string& problem) {
    std::fprintf(stderr,
                 "quoltvpn-control: %s\nusage: quoltvpn-control [--bind ADDRESS] [--port PORT] "
                 "[--data FOLDER]\n",
                 problem.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The worker flag is looked for in a pass of its own, so it wins wherever it stands and before
    // another argument can be refused.
    for (int i = 1; i < argc; ++i)
        if (argv[i] == provision_worker_flag)
            return quolt::worker::provision_worker(
                quolt::files::resource_folder(quolt::files::executable_path()));

    Options options;
    // The environment only sets the default, which --data replaces below. A variable that is set
    // but empty counts as set.
    const char* data = std::getenv("QUOLT_DATA");
    options.data = data != nullptr ? data : "/data";
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        std::optional<std::string_view> value;
        // "--port=9000" is split at the first equals sign, so a value may hold further ones.
        // "--port=" gives an empty value, not a missing one, and does not take the next argument.
        if (auto equals = argument.find('=');
            argument.starts_with("--") && equals != argument.npos) {
            value = argument.substr(equals + 1);
            argument = argument.substr(0, equals);
        }
        if (argument != "--bind" && argument != "--port" && argument != "--data")
            return usage("unknown argument " + std::string(argument));
        if (!value) {
            if (i + 1 >= argc) return usage(std::string(argument) + " needs a value");
            // The next argument is taken as the value whatever it looks like, and the increment
            // keeps the loop from reading it again.
            value = argv[++i];
        }
        if (argument == "--bind") {
            options.bind = *value;
        } else if (argument == "--data") {
            options.data = *value;
        } else if (auto port = parse_port(*value)) {
            options.port = *port;
        } else {
            return usage("--port takes a port number, not " + std::string(*value));
        }
    }

    // Ctrl+C is caught before the service starts, so that an early one still stops it in order.
    std::optional<quolt::control::platform::Interrupt> interrupt;
    // Declared after the interrupt and so destroyed before it: the signal handling outlives the
    // server.
    std::unique_ptr<quolt::control::Server> server;
    try {
        interrupt.emplace();
        server = quolt::control::start(
            options.data, quolt::files::resource_folder(quolt::files::executable_path()),
            options.bind, options.port, false);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "quoltvpn-control: %s\n", failure.what());
        return 1;
    }
    std::fputs("QuoltVPN control listening\n", stdout);
    // Output to a pipe or a file is buffered in full, so without the flush a process waiting for
    // this line would not see it yet.
    std::fflush(stdout);

    // An interrupt that came while the service was starting is remembered, and this returns at
    // once.
    interrupt->wait();
    server->stop();
    return 0;
}
