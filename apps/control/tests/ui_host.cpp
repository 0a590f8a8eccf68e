// The control service for browser tests of its jobs: the standalone program's command line and
// first line of output, its web UI as the build staged it, and the stand-in worker in place of the
// real one. Ends on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <quolt/control.hpp>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    std::string data;
    int port = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--data") data = argv[i + 1];
        if (option == "--port") port = std::atoi(argv[i + 1]);
    }
    if (data.empty() || port < 0 || port > 65535) {
        std::fputs("usage: control_ui_host --data FOLDER --port PORT\n", stderr);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before any thread starts, so that every thread leaves them to sigwait below.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        quolt::control::Provisioning provisioning;
        provisioning.worker = QUOLT_WORKER_STANDIN;
        auto server =
            quolt::control::start(data, QUOLT_RESOURCES, "127.0.0.1",
                                  static_cast<std::uint16_t>(port), false, {}, provisioning);
        std::fputs("QuoltVPN control listening\n", stdout);
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stop, &signal);
        server->stop();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "control_ui_host: %s\n", failure.what());
        return 1;
    }
    return 0;
}
