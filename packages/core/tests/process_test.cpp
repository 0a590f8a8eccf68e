// Child processes against real programs: /bin/sh, cat, env and grep.
#include "quolt/process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "quolt/errors.hpp"
#include "quolt/test_support/temp_dir.hpp"

namespace quolt::process {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// The script's environment holds nothing but PATH, so it finds head, tr, sleep and the like, yet
// does not depend on the variables of whoever runs the tests. Input and error stay unconnected
// unless a test asks for a pipe.
Command shell(const std::string& script, Stream input = Stream::none, Stream error = Stream::none) {
    Command command;
    command.arguments = {"/bin/sh", "-c", script};
    command.environment = {{"PATH", "/usr/bin:/bin"}};
    command.input = input;
    command.error = error;
    return command;
}

// Input arrives in two writes that do not match the lines read. read_line takes off the "\n" but
// keeps a "\r", returns a last line without an end as it is, and then gives nullopt for the end of
// the output.
TEST(Process, LinesGoInAndComeBackThroughThePipes) {
    Command command = shell("cat", Stream::pipe);
    Child child(command);
    child.write("first\r\nsecond\n", deadline_in(10s));
    child.write("no line end", deadline_in(10s));
    // cat ends only when its input does. Without this the unterminated third line could not be
    // told from one still growing, and its read would run into the deadline.
    child.close_input();
    EXPECT_EQ(child.read_line(deadline_in(10s), 100), "first\r");
    EXPECT_EQ(child.read_line(deadline_in(10s), 100), "second");
    EXPECT_EQ(child.read_line(deadline_in(10s), 100), "no line end");
    EXPECT_EQ(child.read_line(deadline_in(10s), 100), std::nullopt);
    EXPECT_EQ(child.wait(deadline_in(10s)), 0);
}

// The limit counts the line without its "\n": 65536 letters and a line end pass a limit of 65536,
// one letter more does not.
TEST(Process, ALineLongerThanItsLimitIsRefused) {
    const struct {
        std::size_t length;
        bool accepted;
    } cases[] = {{65536, true}, {65537, false}, {200000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // head yields zero bytes, tr turns each into an "a", and echo adds the line end. The
        // doubled backslash reaches tr as \0.
        Child child(shell("head -c " + std::to_string(c.length) + " /dev/zero | tr '\\0' a; echo"));
        if (c.accepted) {
            EXPECT_EQ(child.read_line(deadline_in(10s), 65536), std::string(c.length, 'a'));
        } else {
            EXPECT_THROW(child.read_line(deadline_in(10s), 65536), ValidationError);
        }
    }
}

TEST(Process, TheChildGetsOnlyTheGivenEnvironment) {
    Command command;
    // An absolute path, because the environment below has no PATH to search.
    command.arguments = {"/usr/bin/env"};
    command.environment = {{"QUOLT_A", "1"}, {"QUOLT_B", "with blanks = and more"}};
    // Set in this process while the child runs: if the child inherited anything, env would print a
    // further line and the exact comparison below would fail.
    ASSERT_EQ(::setenv("QUOLT_TOKEN", "owner-secret", 1), 0);
    const Result result = run(command, deadline_in(10s));
    ::unsetenv("QUOLT_TOKEN");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "QUOLT_A=1\nQUOLT_B=with blanks = and more\n");

    // An empty environment means no variables at all, not a fallback to those of this process.
    command.environment.clear();
    EXPECT_EQ(run(command, deadline_in(10s)).output, "");

    EXPECT_EQ(current_environment().count("PATH"), 1u);
}

TEST(Process, TheChildInheritsNoDescriptorNorSignalSettings) {
    // A descriptor opened without close-on-exec, as another thread may hold one for a moment.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // Settings of this process that a child must not start with.
    struct sigaction ignore {};
    // An ignored signal stays ignored across exec, and so does a blocked one, so a child starts
    // with both settings unless they are reset for it.
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    sigset_t blocked;
    sigset_t old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

    // Both children run while the descriptor is open and the signal settings are changed.
    // Everything is put back before the results are checked, since a failing ASSERT leaves the
    // test at once.
    const Result descriptors = run(shell("ls /proc/self/fd"), deadline_in(10s));
    const Result signals =
        run(shell("grep -E '^Sig(Blk|Ign)' /proc/self/status"), deadline_in(10s));

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::close(leaked);
    // ls's own listing of the folder is the one descriptor above 2.
    EXPECT_EQ(descriptors.output, "0\n1\n2\n3\n");
    // Masks in hexadecimal, bit n - 1 for signal n; glibc keeps its own real-time signals aside.
    const std::size_t ignored_at = signals.output.find("SigIgn:\t");
    // Must stop the test here: npos + 7 wraps round to 6, and the second number would be parsed
    // from the wrong place.
    ASSERT_NE(ignored_at, std::string::npos) << signals.output;
    // "SigBlk:" has 7 characters, so the text starts at the tab, which stoull skips; it stops at
    // the end of the line.
    const unsigned long long blocked_mask = std::stoull(signals.output.substr(7), nullptr, 16);
    const unsigned long long ignored_mask =
        std::stoull(signals.output.substr(ignored_at + 7), nullptr, 16);
    EXPECT_EQ(blocked_mask, 0u);
    // Looks at the one bit this test set up: SIGPIPE is 13, so bit 12, or 0x1000.
    EXPECT_EQ(ignored_mask & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(Process, ExitStatusesAndStartFailures) {
    const struct {
        std::string script;
        // A child ended by a signal reports 128 plus its number, as a shell does: 128 + 9 = 137
        // for SIGKILL, 128 + 15 = 143 for SIGTERM. $$ is the shell's own pid, so the script ends
        // itself.
        int status;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 137}, {"kill -TERM $$", 143}};
    for (const auto& c : cases) {
        EXPECT_EQ(run(shell(c.script), deadline_in(10s)).status, c.status) << c.script;
    }
    // Run without a shell, so that the failed start comes out of the constructor as an exception
    // naming the program, not as an exit status such as a shell's 127.
    Command missing;
    missing.arguments = {"quolt-no-such-program", "x"};
    try {
        Child child(missing);
        FAIL() << "started a missing program";
    } catch (const OsError& failure) {
        EXPECT_STREQ(failure.what(), "quolt-no-such-program: No such file or directory");
    }
}

TEST(Process, WritingToAChildThatStoppedReadingIsAnOsErrorNotASignal) {
    Child gone(shell("exit 0", Stream::pipe));
    // Waiting first makes sure that the reader has gone before the write; otherwise the data might
    // still fit into the pipe and the write succeed.
    ASSERT_EQ(gone.wait(deadline_in(10s)), 0);
    // SIGPIPE keeps its default action here: were it raised, this test would end.
    EXPECT_THROW(gone.write(std::string(1 << 20, 'x'), deadline_in(10s)), OsError);
    // Closing after a failed write must work, and writing to the closed input is an OsError again.
    gone.close_input();
    EXPECT_THROW(gone.write("more", deadline_in(10s)), OsError);

    // A child that never reads: the write ends at its deadline.
    Child stuck(shell("exec sleep 30", Stream::pipe));
    // One MiB is more than a pipe holds by default, so the write has to block once the pipe is
    // full; a short text would simply fit.
    EXPECT_THROW(stuck.write(std::string(1 << 20, 'x'), deadline_in(200ms)), TimeoutError);
}

TEST(Process, DeadlinesEndWaitsAndKillReaps) {
    // exec puts sleep in the shell's place, so the printed pid is that of the child itself and
    // killing it leaves no sleep behind.
    Child child(shell("echo $$; exec sleep 30"));
    const std::optional<std::string> pid_line = child.read_line(deadline_in(10s), 100);
    ASSERT_TRUE(pid_line);
    // A timeout does not end the child: the same one is read, waited for and asked for its status,
    // which is nullopt while it runs.
    EXPECT_THROW(child.read_line(deadline_in(100ms), 100), TimeoutError);
    EXPECT_THROW(child.wait(deadline_in(100ms)), TimeoutError);
    EXPECT_EQ(child.status(), std::nullopt);
    child.kill();
    // No wait in between: kill() returns once the child is reaped, so its status, 128 + 9 = 137,
    // is there at once.
    EXPECT_EQ(child.status(), 128 + SIGKILL);

    // A child still running when its Child goes is killed and reaped: no zombie is left.
    pid_t pid = 0;
    {
        // The pid is copied out because the Child is destroyed at the end of this block, long
        // before the sleep would be over.
        Child running(shell("echo $$; exec sleep 30"));
        pid = std::stoi(running.read_line(deadline_in(10s), 100).value());
    }
    // Signal 0 sends nothing and just tests whether the pid exists. A zombie still exists, so
    // ESRCH shows that the child was reaped and not merely killed.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);

    // run() kills a child that outlives its deadline, a silent one or one that never stops
    // writing.
    EXPECT_THROW(run(shell("exec sleep 30"), deadline_in(100ms)), TimeoutError);
    Command endless = shell("exec yes", Stream::none, Stream::pipe);
    EXPECT_THROW(run(endless, deadline_in(300ms)), TimeoutError);
    // Replaces the script, the last of the three arguments, so that the flood now comes through
    // the error pipe.
    endless.arguments.back() = "exec yes >&2";
    EXPECT_THROW(run(endless, deadline_in(300ms)), TimeoutError);
}

TEST(Process, SignalsComeFromAnotherThreadWhileOneReads) {
    // Ctrl-C reaches the child, which ends in its own way.
    Child polite(
        shell("trap 'echo interrupted; exit 3' INT; echo ready; "
              "while :; do sleep 0.1; done"));
    // The trap is set before "ready" is printed. An interrupt sent before this line arrived could
    // find no trap and end the shell outright.
    ASSERT_EQ(polite.read_line(deadline_in(10s), 100), "ready");
    std::thread interrupter([&] {
        std::this_thread::sleep_for(100ms);
        polite.signal(Signal::interrupt);
    });
    // The shell runs its trap once the current sleep is over, which is why the loop sleeps for
    // just 0.1 seconds at a time.
    EXPECT_EQ(polite.read_line(deadline_in(10s), 100), "interrupted");
    interrupter.join();
    EXPECT_EQ(polite.read_line(deadline_in(10s), 100), std::nullopt);
    // The status is the trap's own 3, not 128 + SIGINT, because the shell left by exit.
    EXPECT_EQ(polite.wait(deadline_in(10s)), 3);

    // One that ignores Ctrl-C is ended by the other signal; the reading thread sees its end.
    Child deaf(shell("trap '' INT; echo ready; exec sleep 30"));
    // An ignored signal stays ignored after exec, so sleep is as deaf to the interrupt as the
    // shell was.
    ASSERT_EQ(deaf.read_line(deadline_in(10s), 100), "ready");
    std::thread stopper([&] {
        deaf.signal(Signal::interrupt);
        std::this_thread::sleep_for(100ms);
        deaf.signal(Signal::kill);
    });
    EXPECT_EQ(deaf.read_line(deadline_in(10s), 100), std::nullopt);
    stopper.join();
    EXPECT_EQ(deaf.wait(deadline_in(10s)), 128 + SIGKILL);
}

TEST(Process, ADetachedChildRunsOnAndIsReapedWhenItEnds) {
    const test_support::TempDir folder;
    const std::string marker = (folder.path() / "done").string();
    {
        // The pid is written to another name and then moved into place, so the polling loop below
        // finds either no file or a complete one.
        Child child(
            shell("sleep 0.3; echo $$ > " + marker + ".tmp; mv " + marker + ".tmp " + marker));
        // Without this the destructor at the end of the block would kill the child during its
        // sleep and the marker would not appear.
        child.detach();
    }
    pid_t pid = 0;
    // Up to 200 rounds of 50 ms, about 10 seconds. A file without a number sets pid to -1, which
    // ends the loop and fails the check after it.
    for (int i = 0; i < 200 && pid == 0; ++i) {
        std::this_thread::sleep_for(50ms);
        if (FILE* file = std::fopen(marker.c_str(), "r")) {
            if (std::fscanf(file, "%d", &pid) != 1) pid = -1;
            std::fclose(file);
        }
    }
    // Also guards the kill below, where 0 or -1 would address a group of processes instead of the
    // child.
    ASSERT_GT(pid, 0);
    // Reaped in the background: no zombie stays.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = ::kill(pid, 0) == -1 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone);
}

TEST(Process, WaitKeepsTheEndOfBothOutputsAndDoesNotWaitForWhatTheChildStarted) {
    // More than a pipe holds on both streams: nobody reading them must not stall the child.
    Command chatty = shell(
        "head -c 1000000 /dev/zero | tr '\\0' e >&2; echo error-end >&2;"
        "head -c 1000000 /dev/zero | tr '\\0' o; echo output-end",
        Stream::none, Stream::pipe);
    // Keeps the last 4096 bytes of each stream. "output-end" and its line end take 11 of them,
    // which leaves 4085 letters of filler before it.
    chatty.keep = 4096;
    const Result result = run(chatty, deadline_in(20s));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output.size(), 4096u);
    // Three letters of filler and then the closing line: the end was kept, not the beginning.
    EXPECT_TRUE(result.output.ends_with("ooooutput-end\n"));
    EXPECT_EQ(result.error_output.size(), 4096u);
    EXPECT_TRUE(result.error_output.ends_with("eeeerror-end\n"));

    // The grandchild keeps both pipes open; the child's own end is what counts.
    const Result started = run(
        shell("sleep 30 & echo $!; echo note >&2", Stream::none, Stream::pipe), deadline_in(10s));
    // The background sleep would hold the pipes for 30 seconds, so a run that waited for them to
    // close would fail at its 10-second deadline.
    EXPECT_EQ(started.status, 0);
    ::kill(std::stoi(started.output), SIGKILL);
    EXPECT_THAT(started.error_output, StartsWith("note"));
}

TEST(Process, ChildrenStartedFromSeveralThreadsHoldOnlyTheirOwnPipes) {
    // Were one child to hold another's input pipe, that other cat would never see its input end.
    std::vector<std::thread> threads;
    // One slot for each thread, created before the threads start, so they can write without a
    // lock; the slots are read after the joins.
    std::vector<std::string> failures(4);
    for (std::size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([t, &failures] {
            try {
                for (int i = 0; i < 10; ++i) {
                    Child child(shell("cat", Stream::pipe));
                    const std::string line = std::to_string(t) + "-" + std::to_string(i);
                    child.write(line + "\n", deadline_in(10s));
                    child.close_input();
                    // cat has to return the line, then end its output, then exit with 0. A foreign
                    // copy of its input pipe would show as a timeout in the second read.
                    if (child.read_line(deadline_in(10s), 100) != line ||
                        child.read_line(deadline_in(10s), 100) != std::nullopt ||
                        child.wait(deadline_in(10s)) != 0)
                        throw OsError("unexpected answer for " + line);
                }
            } catch (const Error& failure) {
                // An exception that left the thread's function would terminate the whole test
                // program, so its text is handed to the main thread.
                failures[t] = failure.what();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

TEST(Process, WindowsCommandLinesFollowTheRuntimeQuotingRules) {
    const struct {
        std::vector<std::string> arguments;
        std::string line;
    } cases[] = {
        {{"up", R"(C:\Users\ann\AppData\Local\QuoltVPN\quolt0badc0de.conf)"},
         R"(up C:\Users\ann\AppData\Local\QuoltVPN\quolt0badc0de.conf)"},
        {{"down", R"(C:\Users\Ann Lee\AppData\Local\QuoltVPN\quolt0badc0de.conf)"},
         R"(down "C:\Users\Ann Lee\AppData\Local\QuoltVPN\quolt0badc0de.conf")"},
        {{"up", "a\tb"}, "up \"a\tb\""},
        {{"up", ""}, R"(up "")"},
        {{"", "up"}, R"("" up)"},
        {{"up", R"(C:\with blank\)"}, R"(up "C:\with blank\\")"},
        {{"up", R"(C:\no_blank\)"}, R"(up C:\no_blank\)"},
        {{"up", R"(say"hi")"}, R"(up say\"hi\")"},
        {{"up", R"(a\"b)"}, R"(up a\\\"b)"},
        {{"up", R"(a b\\"c)"}, R"(up "a b\\\\\"c")"},
        {{"up", R"(x\\y z)"}, R"(up "x\\y z")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windows_arguments(c.arguments), c.line) << c.arguments[1];
    }
    // The program comes first, in double quotes, whatever it holds.
    const struct {
        std::vector<std::string> arguments;
        std::string line;
    } lines[] = {
        {{"/installtunnelservice", "C:\\ProgramData\\QuoltVPN\\quolt0a1b2c3d.conf"},
         R"("C:\P F\e.exe" /installtunnelservice C:\ProgramData\QuoltVPN\quolt0a1b2c3d.conf)"},
        {{"", "a b", "a\tb"}, "\"C:\\P F\\e.exe\" \"\" \"a b\" \"a\tb\""},
        {{R"(a"b)", R"(a\b)", R"(a\\b)"}, R"("C:\P F\e.exe" a\"b a\b a\\b)"},
        {{R"(a\"b)", R"(a\\"b)"}, R"("C:\P F\e.exe" a\\\"b a\\\\\"b)"},
        {{R"(C:\dir with space\)", R"(C:\plain\)"},
         R"("C:\P F\e.exe" "C:\dir with space\\" C:\plain\)"},
        {{R"(say "hi" \)"}, R"("C:\P F\e.exe" "say \"hi\" \\")"},
        {{"Иван Петров"}, "\"C:\\P F\\e.exe\" \"Иван Петров\""},
        {{}, R"("C:\P F\e.exe")"},
    };
    for (const auto& c : lines) {
        // The program goes in front of the arguments as the first element, so an empty list still
        // gives the quoted program alone.
        std::vector<std::string> command{"C:\\P F\\e.exe"};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(windows_command_line(command), c.line);
    }
}

}  // namespace
}  // namespace quolt::process
