/*
 * Checks how the launcher picks a mode, fixes its folders and turns the end of a mode into an exit
 * status. Tests of the choice and the folders call the launcher in this process with modes that
 * record what they got. Tests of exit statuses, signals and output use `in_child`, which forks, or
 * `spawn`, which starts the staged program; both hand the child to `collect`, which waits for it
 * and reads its output back. Tests that need the staged program find it through QUOLT_BIN_DIR.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <quolt/errors.hpp>
#include <quolt/files.hpp>
#include <quolt/launcher.hpp>
#include <quolt/test_support/environment.hpp>
#include <stdexcept>
#include <string>
#include <vector>

// Passed to `posix_spawn` so that the child sees the environment as it is at that moment,
// including the values a test has replaced.
extern char** environ;

namespace fs = std::filesystem;
using quolt::launcher::Context;
using quolt::launcher::ExitRequest;
using quolt::launcher::Modes;
using quolt::test_support::ScopedEnvironment;

namespace {

// Runs with argv[0] = "QuoltVPN" followed by `arguments`.
int run_with(std::vector<std::string> arguments, const Modes& modes,
             std::string program = "QuoltVPN") {
    // The program name goes in before any pointer is taken; growing the vector later would leave
    // the pointers in `argv` dangling.
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The count leaves out the closing null pointer, as it does for a real `main`.
    return quolt::launcher::run(static_cast<int>(arguments.size()), argv.data(), modes);
}

// A normal exit leaves `signal` at 0 and a signal leaves `status` at -1. The default value, which
// `spawn` returns when nothing started, has both and so matches no exit status that a test
// expects.
struct Outcome {
    int status = -1;  // exit status, or -1 when a signal ended the process
    int signal = 0;
    std::string out;
    std::string err;
};

// Reads the whole file and closes it, which also deletes a file from `tmpfile`; the caller must
// not use it afterwards.
std::string slurp(std::FILE* file) {
    std::string text;
    // The child wrote through a duplicate of this descriptor, which shares its offset, so the
    // position is at the end of the output by now.
    std::rewind(file);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

Outcome collect(pid_t pid, std::FILE* out, std::FILE* err) {
    Outcome outcome;
    int raw = 0;
    // The files are read only after the child has ended, so its output is complete.
    EXPECT_EQ(::waitpid(pid, &raw, 0), pid);
    if (WIFEXITED(raw)) outcome.status = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) outcome.signal = WTERMSIG(raw);
    outcome.out = slurp(out);
    outcome.err = slurp(err);
    return outcome;
}

// Stands in for main: whatever escapes `body` ends the process the way it would end the program.
int as_main(const std::function<int()>& body) noexcept {
    // An exception cannot leave a `noexcept` function: it calls `std::terminate`, which aborts.
    // Without that, the exception would unwind into the forked copy of the test runner, which
    // would catch it and go on running tests as a second process.
    return body();
}

// Runs `body` in a child process with its own standard streams, the way the program's main would:
// its result is the exit status, and buffered output is flushed on the way out.
Outcome in_child(const std::function<int()>& body) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // Text still buffered at the fork would be copied into the child, which would then write it
    // into its own output file.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Some children abort on purpose; this keeps them from leaving core files.
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::dup2(fileno(out), STDOUT_FILENO);
        ::dup2(fileno(err), STDERR_FILENO);
        const int status = as_main(body);
        // `_exit` flushes nothing and runs no exit handlers, which keeps the test runner's own
        // clean-up out of the child. The buffers therefore have to be written out by hand first.
        std::cout.flush();
        std::fflush(nullptr);
        ::_exit(status);
    }
    return collect(pid, out, err);
}

Outcome spawn(const fs::path& program, const std::vector<std::string>& arguments) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that reads standard input meets its end at once instead of waiting on the terminal
    // of the test run.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fileno(out), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fileno(err), STDERR_FILENO);
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // `posix_spawn` does not search PATH, so `program` has to be a usable path. It returns the
    // error number itself, which is why `rc` and not `errno` is described below.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
        return {};
    }
    return collect(pid, out, err);
}

// The modes keep a reference to `chosen` and the pointer `seen`, so both must outlive them. `seen`
// may be null when a test has no interest in the context.
Modes recording(std::string& chosen, std::optional<Context>* seen = nullptr) {
    auto mode = [&chosen, seen](std::string name) {
        // `name` is captured by value because it is a parameter of the outer lambda and is gone
        // once that returns.
        return [&chosen, seen, name](const Context& context) {
            chosen = name;
            if (seen) *seen = context;
            return 0;
        };
    };
    return Modes{mode("self-test"), mode("worker"), mode("window")};
}

TEST(Launcher, ChoosesTheModeByWholeArguments) {
    // The self-test wins in either order, unknown arguments around a flag do no harm, and near
    // misses such as a value after "=", other case or a leading blank all lead to the window.
    const struct {
        std::vector<std::string> arguments;
        const char* mode;
    } cases[] = {
        {{}, "window"},
        {{"--self-test"}, "self-test"},
        {{"--provision-worker"}, "worker"},
        {{"--provision-worker", "--self-test"}, "self-test"},
        {{"--self-test", "--provision-worker"}, "self-test"},
        {{"stray", "--provision-worker", "--verbose"}, "worker"},
        {{"--self-test=x"}, "window"},
        {{"--self-test=1", "--provision-worker=1"}, "window"},
        {{"--SELF-TEST"}, "window"},
        {{"-self-test", "self-test", " --self-test"}, "window"},
        {{"--provision-worker-x", "anything"}, "window"},
    };
    for (const auto& c : cases) {
        std::string chosen;
        EXPECT_EQ(run_with(c.arguments, recording(chosen)), 0);
        EXPECT_EQ(chosen, c.mode) << ::testing::PrintToString(c.arguments);
    }
    // The program's own name is not an argument.
    std::string chosen;
    // The flag is at index 0 here, and the launcher's scan starts at 1.
    run_with({}, recording(chosen), "--self-test");
    EXPECT_EQ(chosen, "window");
}

TEST(Launcher, GivesEveryModeTheFoldersAndItsOwnPath) {
    ScopedEnvironment environment({{"LOCALAPPDATA", std::optional<std::string>("/srv/appdata")}});
    // The launcher runs inside the test program here, so the executable it reports must be the
    // test's own.
    const fs::path self = fs::canonical("/proc/self/exe");
    for (const char* flag : {"--self-test", "--provision-worker", "--other"}) {
        std::string chosen;
        std::optional<Context> seen;
        run_with({flag}, recording(chosen, &seen));
        // Stops before `seen` is dereferenced when no mode was called.
        ASSERT_TRUE(seen) << flag;
        EXPECT_EQ(seen->data_folder, fs::path("/srv/appdata/QuoltVPN"));
        EXPECT_EQ(seen->executable, self);
        // The first `parent_path` drops the file name and the second its folder: a program at
        // /opt/q/bin/app looks in /opt/q/share/quoltvpn.
        EXPECT_EQ(seen->resource_folder, self.parent_path().parent_path() / "share" / "quoltvpn");
    }
}

TEST(Launcher, DataFolderComesFromLocalAppDataOrTheHomeFolder) {
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    // Copied at once, because `getpwuid` returns storage that a later passwd lookup may overwrite.
    const fs::path passwd_home = user->pw_dir;
    using Value = std::optional<std::string>;
    // `{}` unsets a variable and "" sets it to nothing; both must fall through to the next source.
    // The XDG value changes without any effect on the result. A backslash is an ordinary character
    // in a POSIX path, so the Windows-style value is joined with "/".
    const struct {
        Value localappdata, home, xdg_data_home;
        fs::path expected;
    } cases[] = {
        {"/srv/appdata", "/home/ann", "/xdg/data", "/srv/appdata/QuoltVPN"},
        {"C:\\Users\\ann\\AppData\\Local",
         "/home/ann",
         {},
         "C:\\Users\\ann\\AppData\\Local/QuoltVPN"},
        {{}, "/home/ann", "/xdg/data", "/home/ann/.local/share/QuoltVPN"},
        {"", "/home/ann", "/xdg/data", "/home/ann/.local/share/QuoltVPN"},
        {{}, {}, "/xdg/data", passwd_home / ".local/share/QuoltVPN"},
        {{}, "", {}, passwd_home / ".local/share/QuoltVPN"},
    };
    for (const auto& c : cases) {
        ScopedEnvironment environment({{"LOCALAPPDATA", c.localappdata},
                                       {"HOME", c.home},
                                       {"XDG_DATA_HOME", c.xdg_data_home}});
        EXPECT_EQ(quolt::launcher::data_folder(), c.expected)
            << c.localappdata.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }
}

TEST(Launcher, BuildStagesResourcesWhereTheProgramLooks) {
    const char* bin = std::getenv("QUOLT_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    // `resource_folder` derives the path from the program's location, and the check is that the
    // build has put a folder there.
    EXPECT_TRUE(fs::is_directory(quolt::files::resource_folder(fs::path(bin) / "QuoltVPN")));
}

TEST(Launcher, FailureInAWindowlessModeIsReportedOnStandardErrorWithStatusOne) {
    const Outcome outcome = in_child([] {
        Modes modes;
        modes.self_test = [](const Context&) -> int {
            // One line is flushed at once and the other stays in the stdio buffer when the
            // exception is thrown. Both must still arrive, in this order and with nothing of the
            // report mixed in.
            std::cout << "check 1: ok" << std::endl;
            std::printf("check 2: ok\n");
            throw quolt::OsError("disk on fire");
        };
        return run_with({"--self-test"}, modes);
    });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "check 1: ok\ncheck 2: ok\n");
    EXPECT_NE(outcome.err.find("OsError"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("disk on fire"), std::string::npos) << outcome.err;

    // One case for each way the report reads a failure: a standard exception with type and
    // message, a thrown value that has only a type, and a nested pair.
    const struct {
        std::function<void()> fail;
        std::vector<std::string> expected;
    } cases[] = {
        {[] { throw std::runtime_error("plain failure"); },
         {"std::runtime_error", "plain failure"}},
        {[] { throw 42; }, {"int"}},
        {[] {
             try {
                 throw quolt::ValidationError("Неверный ключ");
             } catch (...) {
                 // This must run inside the handler, since it stores the exception being handled.
                 // The report then has a "failure" line for the outer error and a "caused by" line
                 // for the inner one.
                 std::throw_with_nested(quolt::OsError("reading the request"));
             }
         },
         {"OsError", "reading the request", "ValidationError", "Неверный ключ"}},
    };
    for (const auto& c : cases) {
        const Outcome worker = in_child([&] {
            Modes modes;
            modes.provision_worker = [&](const Context&) -> int {
                c.fail();
                // Reached only if `fail` did not throw; the status 0 would then fail the check
                // below.
                return 0;
            };
            return run_with({"--provision-worker"}, modes);
        });
        EXPECT_EQ(worker.status, 1);
        EXPECT_EQ(worker.out, "");
        for (const auto& part : c.expected) {
            EXPECT_NE(worker.err.find(part), std::string::npos) << part << " in " << worker.err;
        }
    }
}

TEST(Launcher, ModeStatusAndExitRequestPassThroughInEveryMode) {
    // The launcher does not know "--window"; like any unknown argument it leads to the window
    // mode.
    for (const char* flag : {"--self-test", "--provision-worker", "--window"}) {
        // None of these is 1, the status of a reported failure, so a report cannot pass for a
        // status handed through.
        for (const int status : {0, 3, 7}) {
            const Outcome returned = in_child([&] {
                auto mode = [&](const Context&) { return status; };
                return run_with({flag}, Modes{mode, mode, mode});
            });
            EXPECT_EQ(returned.status, status) << flag;
            const Outcome requested = in_child([&] {
                auto mode = [&](const Context&) -> int { throw ExitRequest{status}; };
                return run_with({flag}, Modes{mode, mode, mode});
            });
            EXPECT_EQ(requested.status, status) << flag;
            // An ExitRequest must not produce the failure report, even when its status is not 0.
            EXPECT_EQ(requested.err, "") << flag;
        }
    }
}

TEST(Launcher, WindowFailureIsLeftToThePlatform) {
    const Outcome outcome = in_child([] {
        auto fail = [](const Context&) -> int { throw std::runtime_error("no display"); };
        // The argument is not a whole match, so the window is chosen. The other two modes are
        // empty functions: calling one by mistake would throw, be reported and give status 1
        // instead of a signal.
        return run_with({"--self-test=1"}, Modes{nullptr, nullptr, fail});
    });
    EXPECT_EQ(outcome.signal, SIGABRT) << "status " << outcome.status;
    EXPECT_EQ(outcome.err.find("stopped on a failure"), std::string::npos) << outcome.err;
}

TEST(Launcher, StagedProgramReachesThePlugPointOfEachMode) {
    const char* bin = std::getenv("QUOLT_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    const fs::path program = fs::path(bin) / "QuoltVPN";
    // The self-test's own tests cover its failures; here it runs whole.
    const char* self_test_passed =
        "self-test: controller import\nself-test: controller started\nself-test: isolated worker\n"
        "{\"status\": \"ok\", \"control_http\": \"ok\", \"isolated_worker\": \"ok\"}\n";
    // Both streams are compared in full, so a stray line in either fails the case. The window case
    // exists only without the GUI: with it, the program would stay open and `spawn` would wait for
    // it without end.
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {{"--self-test"}, 0, self_test_passed, ""},
        {{"--provision-worker", "--self-test"}, 0, self_test_passed, ""},
        // The worker without a request line.
        {{"x", "--provision-worker"},
         1,
         "{\"event\": \"complete\", \"status\": \"failed\", \"text\": \"ValidationError: setup "
         "stopped; inspect the preceding progress messages\"}\n",
         ""},
#ifndef QUOLT_GUI
        {{"--self-test=1"}, 1, "", "QuoltVPN: the main window is not part of this build yet\n"},
#endif
    };
    for (const auto& c : cases) {
        const Outcome outcome = spawn(program, c.arguments);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
    }
}

#ifdef QUOLT_GUI
// The window mode opens the window: on Qt's offscreen platform it runs until it is stopped, and
// its first refresh has created the data folder.
TEST(Launcher, StagedProgramOpensTheWindow) {
    const char* bin = std::getenv("QUOLT_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    std::string pattern = (fs::temp_directory_path() / "quolt-window-XXXXXX").string();
    // `mkdtemp` writes the final name into the string itself, so `base` can be taken from
    // `pattern` only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path base = pattern;
    ScopedEnvironment environment(
        {{"LOCALAPPDATA", base.string()}, {"QT_QPA_PLATFORM", "offscreen"}});

    std::vector<std::string> all{(fs::path(bin) / "QuoltVPN").string(), "--self-test=1"};
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    bool running = true;
    // Waits at most 400 times 50 ms, about 20 s, and stops early when the folder appears or the
    // program ends.
    for (int i = 0; i < 400 && running && !fs::exists(base / "QuoltVPN"); ++i) {
        // With WNOHANG the result is 0 while the child runs. Once it has ended, this call also
        // reaps it, so the pid must not be signalled or waited for again; `running` guards that
        // below.
        running = ::waitpid(pid, nullptr, WNOHANG) == 0;
        ::usleep(50000);
    }
    EXPECT_TRUE(running) << "the window mode ended by itself";
    EXPECT_TRUE(fs::is_directory(base / "QuoltVPN"));
    if (running) {
        ::kill(pid, SIGTERM);
        int raw = 0;
        // Waiting here also makes sure that the program no longer writes into the folder when it
        // is removed.
        ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
        // Death by the signal itself is expected; a program that caught SIGTERM and exited
        // normally would fail here.
        EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM);
    }
    fs::remove_all(base);
}
#endif

}  // namespace
