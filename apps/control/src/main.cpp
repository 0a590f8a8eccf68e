// quoltvpn-control: the control service run by itself, as a long-lived process. Provisioning starts
// this same executable with --provision-worker, which makes it the worker instead.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <quolt/control.hpp>
#include <quolt/worker.hpp>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view provision_worker_flag = "--provision-worker";
constexpr std::uint16_t default_port = 8790;

int interrupted[2] = {-1, -1};

void note_interrupt(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(interrupted[1], &byte, 1);
    errno = saved;
}

struct Options {
    std::string bind = "127.0.0.1";
    std::uint16_t port = default_port;
    std::string data;
};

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
    for (int i = 1; i < argc; ++i)
        if (argv[i] == provision_worker_flag)
            return quolt::worker::provision_worker(quolt::control::resource_folder());

    Options options;
    const char* data = std::getenv("QUOLT_DATA");
    options.data = data != nullptr ? data : "/data";
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        std::optional<std::string_view> value;
        if (auto equals = argument.find('=');
            argument.starts_with("--") && equals != argument.npos) {
            value = argument.substr(equals + 1);
            argument = argument.substr(0, equals);
        }
        if (argument != "--bind" && argument != "--port" && argument != "--data")
            return usage("unknown argument " + std::string(argument));
        if (!value) {
            if (i + 1 >= argc) return usage(std::string(argument) + " needs a value");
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

    // Ctrl+C only wakes this thread through a pipe; no signal mask is changed, so nothing that
    // this process starts inherits a blocked SIGINT.
    if (::pipe2(interrupted, O_CLOEXEC) != 0) {
        std::perror("quoltvpn-control: pipe");
        return 1;
    }
    struct sigaction on_interrupt {};
    on_interrupt.sa_handler = note_interrupt;
    sigemptyset(&on_interrupt.sa_mask);
    on_interrupt.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &on_interrupt, nullptr);

    std::unique_ptr<quolt::control::Server> server;
    try {
        server = quolt::control::start(options.data, options.bind, options.port, false);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "quoltvpn-control: %s\n", failure.what());
        return 1;
    }
    std::fputs("QuoltVPN control listening\n", stdout);
    std::fflush(stdout);

    char byte;
    while (::read(interrupted[0], &byte, 1) < 0 && errno == EINTR) {
    }
    server->stop();
    return 0;
}
