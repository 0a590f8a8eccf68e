// The control service with a scripted worker program, for the browser test of the provisioning
// screen: serves <data folder> with the web UI of <resource folder>, starting <worker> for jobs.
// Prints the port, then serves until its standard input ends.
#include <cstdio>
#include <iostream>
#include <quolt/control.hpp>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: jobs_server DATA RESOURCES WORKER\n", stderr);
        return 2;
    }
    auto server =
        quolt::control::start(argv[1], "127.0.0.1", 0, true, argv[2], {}, {.worker = argv[3]});
    std::cout << "port " << server->port() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}
