// The control service for browser tests of its device screens: an entry host (sshd, the real
// panel) in the caller's network namespace, which must hold 192.0.0.9 on loopback, and the service
// relaying to it. Prints one JSON line (the page's address, the owner token, the deployment, the
// entry root password, whether the deployment logs in with a key) and runs until its standard
// input closes. --password-only: the deployment has no key file.
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <quolt/control.hpp>
#include <quolt/test_support/temp_dir.hpp>
#include <string>

#include "entry_host.hpp"

int main(int argc, char** argv) {
    using namespace quolt::control;
    const bool key = !(argc == 2 && std::strcmp(argv[1], "--password-only") == 0);
    if (argc > 2 || (argc == 2 && key)) {
        std::fputs("usage: control_relay_host [--password-only]\n", stderr);
        return 2;
    }
    try {
        testing::EntryHost host({.own_network = false});
        quolt::test_support::TempDir data;
        auto server =
            start(data.path(), QUOLT_RESOURCES, "127.0.0.1", 0, false, {}, {}, host.relaying());
        Json bundle = server->state().read();
        bundle["deployments"].push_back(host.deployment("home", key));
        server->state().save(bundle);
        const Json started{{"url", "http://127.0.0.1:" + std::to_string(server->port()) + "/"},
                           {"token", server->token()},
                           {"deployment", "home"},
                           {"password", testing::EntryHost::password},
                           {"key_login", key}};
        std::cout << started.dump() << std::endl;
        std::string ignored;
        while (std::getline(std::cin, ignored)) {
        }
        server->stop();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "control_relay_host: %s\n", failure.what());
        return 1;
    }
    return 0;
}
