#include <quolt/errors.hpp>
#include <quolt/files.hpp>
#include <quolt/launcher.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define QUOLT_HAS_CXXABI 1
#endif

#include "platform/platform.hpp"

namespace quolt::launcher {

std::filesystem::path data_folder() {
    // LOCALAPPDATA also decides on other systems, so one variable moves the folder everywhere;
    // the XDG variables are deliberately not consulted.
    if (auto base = platform::environment("LOCALAPPDATA")) return *base / "QuoltVPN";
    return platform::home_folder() / ".local" / "share" / "QuoltVPN";
}

namespace {

enum class Choice { self_test, provision_worker, window };

Choice choose(int argc, char** argv) {
    // Only whole arguments count, at any position; argv[0] is the program, not an argument.
    bool worker = false;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        const std::string_view argument(argv[i]);
        if (argument == self_test_flag) return Choice::self_test;
        if (argument == provision_worker_flag) worker = true;
    }
    return worker ? Choice::provision_worker : Choice::window;
}

Context make_context() {
    auto executable = files::executable_path();
    return Context{data_folder(), files::resource_folder(executable), executable};
}

std::string type_name(const std::type_info& type) {
#ifdef QUOLT_HAS_CXXABI
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    if (status == 0 && readable) return readable.get();
#endif
    return type.name();
}

std::string kind_of(const std::exception& failure) {
    if (auto* own = dynamic_cast<const Error*>(&failure)) return own->kind();
    return type_name(typeid(failure));
}

// One line per failure: the one that escaped, then the failures it wraps, which tell where inside
// the mode it arose.
void describe(std::string& out, std::exception_ptr failure) {
    constexpr int max_depth = 16;
    for (int depth = 0; failure && depth < max_depth; ++depth) {
        out += depth == 0 ? "  failure: " : "  caused by: ";
        std::exception_ptr inner;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& caught) {
            out += kind_of(caught) + ": " + caught.what() + "\n";
            if (auto* nested = dynamic_cast<const std::nested_exception*>(&caught)) {
                inner = nested->nested_ptr();
            }
        } catch (...) {
#ifdef QUOLT_HAS_CXXABI
            const std::type_info* type = abi::__cxa_current_exception_type();
            out += (type ? type_name(*type) : std::string("unknown")) + ": (no message)\n";
#else
            out += "unknown: (no message)\n";
#endif
        }
        failure = inner;
    }
}

// Only standard error: standard output belongs to the mode and keeps what it printed.
int report(const char* mode_title) {
    std::string text = std::string("QuoltVPN: the ") + mode_title + " stopped on a failure\n";
    describe(text, std::current_exception());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return 1;
}

int run_reported(const Mode& mode, const char* mode_title) {
    try {
        return mode(make_context());
    } catch (const ExitRequest& exit) {
        return exit.status;
    } catch (...) {
        return report(mode_title);
    }
}

}  // namespace

int run(int argc, char** argv, const Modes& modes) {
    switch (choose(argc, argv)) {
        case Choice::self_test:
            return run_reported(modes.self_test, "self-test");
        case Choice::provision_worker:
            return run_reported(modes.provision_worker, "provisioning worker");
        case Choice::window:
            break;
    }
    // Any other failure of the window escapes on purpose: the platform's report of an unhandled
    // failure is the one the user gets, and the window reports failures of its own actions itself.
    try {
        return modes.window(make_context());
    } catch (const ExitRequest& exit) {
        return exit.status;
    }
}

}  // namespace quolt::launcher
