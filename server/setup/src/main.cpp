// quoltvpn-setup: the setup engine's own command line, bound to the terminal.
#include <iostream>
#include <string>
#include <vector>

#include "program_platform.hpp"
#include "quolt/setup/console.hpp"
#include "quolt/setup/engine.hpp"

int main(int argc, char** argv) {
    using namespace quolt::setup;
    // Installed first, so an interrupt during the rest of the start-up is already caught.
    platform::catch_interrupts();
    TerminalConsole console;
    Environment environment;
    environment.interrupted = platform::interrupted;
    try {
        // Finds the resources relative to the program, so the tree can be moved:
        // /usr/bin/quoltvpn-setup gives /usr/share/quoltvpn. The ".." is removed textually,
        // without consulting the disk.
        environment.resources =
            (platform::executable_path().parent_path() / ".." / "share" / "quoltvpn")
                .lexically_normal();
    } catch (const quolt::OsError& failure) {
        std::cerr << "ERROR: " << failure.what() << std::endl;
        return 1;
    }
    // Skips argv[0], the program's own name.
    return run_command_line(std::vector<std::string>(argv + 1, argv + argc), console, environment,
                            std::cerr);
}
