#pragma once
// The setup engine's main sequence: the command line, the checks, and one of six flows over the
// entry and exit sessions.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quolt/errors.hpp"
#include "quolt/setup/console.hpp"
#include "quolt/setup/install_awg.hpp"
#include "quolt/setup/pacer.hpp"
#include "quolt/setup/server.hpp"

namespace quolt::setup {

// The operator stopped the run (Ctrl-C); its message is empty.
class Interrupted : public Error {
  public:
    Interrupted() : Error("") {}
    const char* kind() const noexcept override { return "Interrupted"; }
};

// Opens (without contacting) the session with one server: name, address, SSH port, key file.
using ServerFactory = std::function<std::unique_ptr<Server>(
    SetupConsole& console, const std::string& name, const std::string& host, int port,
    const std::optional<std::string>& key)>;

struct Environment {
    std::filesystem::path resources;
    Installer installer = pinned_installer();
    ServerFactory open_server;  // empty: a real SSH session
    Pacer* pacer = nullptr;     // null: real time
    InstallTimings timings;
    // Whether the operator has asked to stop (Ctrl-C); looked at around every console call and
    // every server operation. Empty: never.
    std::function<bool()> interrupted;
};

// The engine's main(argv): `args` without the program name. `-h`/`--help` passes the usage to
// the console and returns. Every failure leaves it as an exception of its kind (UsageError for
// the option parser's), after both sessions have been closed.
void setup_main(const std::vector<std::string>& args, SetupConsole& console,
                const Environment& environment);

// The standalone command line's policy around setup_main: 0 on success, 2 with the usage for a
// usage error, 1 with "ERROR: <message>" (or a description of a failure of another kind) on
// `err` for every failure.
int run_command_line(const std::vector<std::string>& args, SetupConsole& console,
                     const Environment& environment, std::ostream& err);

}  // namespace quolt::setup
