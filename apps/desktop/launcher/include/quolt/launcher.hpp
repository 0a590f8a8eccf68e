#pragma once
// The entry of QuoltVPN: picks the run mode from the command line, fixes the data folder and the
// resource folder, and runs the mode under one failure policy. The modes plug in through `Modes`.
#include <filesystem>
#include <functional>
#include <string_view>

namespace quolt::launcher {

// What every mode gets from the entry.
struct Context {
    std::filesystem::path data_folder;      // the desktop's private folder; the store creates it
    std::filesystem::path resource_folder;  // what is installed with the program; read only
    std::filesystem::path executable;       // this program, which starts itself as the worker
};

using Mode = std::function<int(const Context&)>;

struct Modes {
    Mode self_test;
    Mode provision_worker;
    Mode window;
};

// Thrown by mode code that has reported on its own and wants the process to end with `status`:
// it passes through in every mode, without a diagnostic report. Deliberately not a std::exception,
// so that no handler meant for failures swallows it on the way out.
struct ExitRequest {
    int status;
};

inline constexpr std::string_view self_test_flag = "--self-test";
inline constexpr std::string_view provision_worker_flag = "--provision-worker";

// `QuoltVPN` under LOCALAPPDATA when it is set, otherwise under `.local/share` of the home folder.
std::filesystem::path data_folder();

// Chooses the mode (an argument equal to `--self-test`, else one equal to `--provision-worker`,
// else the window), runs it and returns its exit status. In the self-test and the worker, a
// failure that escapes is reported on standard error and gives status 1; in the window nothing
// but an ExitRequest is caught, so the platform reports the failure.
int run(int argc, char** argv, const Modes& modes);

}  // namespace quolt::launcher
