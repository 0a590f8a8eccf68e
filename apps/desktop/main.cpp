// QuoltVPN: one executable, three run modes chosen by the launcher.
#include <quolt/launcher.hpp>
#include <quolt/selftest.hpp>
#include <quolt/worker.hpp>

#ifdef QUOLT_GUI
#include <quolt/ui.hpp>
#else
#include <cstdio>

namespace {

// A build without Qt says plainly that its window is missing and fails, so nothing mistakes it
// for a whole build.
int not_in_this_build(const char* what) {
    std::fprintf(stderr, "QuoltVPN: %s is not part of this build yet\n", what);
    return 1;
}

}  // namespace
#endif

int main(int argc, char** argv) {
    using quolt::launcher::Context;
    const quolt::launcher::Modes modes{
        .self_test =
            [](const Context& context) {
                quolt::selftest::run(context.resource_folder, context.executable);
                return 0;
            },
        .provision_worker =
            [](const Context& context) {
                return quolt::worker::provision_worker(context.resource_folder);
            },
#ifdef QUOLT_GUI
        .window = [](const Context& context) { return quolt::ui::run_window(context); },
#else
        // A build without Qt (-DQUOLT_GUI=OFF) has no window.
        .window = [](const Context&) { return not_in_this_build("the main window"); },
#endif
    };
    return quolt::launcher::run(argc, argv, modes);
}
