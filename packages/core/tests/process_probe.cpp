// Test program for Wine: the Windows half of the child-process facility, with this same program
// as the child. process_wine_test.py runs it.
//   parent <case>   runs one case (echo, environment, deadline, dead, inherit, signal, threads) and
//                   prints what it saw
//   child <mode>    echo: copies input lines to output and, marked, to error output;
//                   environment: prints its environment; spew: writes without end;
//                   sleep: waits 30 s; exit <n>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "quolt/errors.hpp"
#include "quolt/process.hpp"
#include "quolt/win32.hpp"

extern "C" {
int _dowildcard = 0;
}

namespace {

using namespace std::chrono_literals;
namespace process = quolt::process;

std::string self;

process::Command child(const std::string& mode, const std::string& argument = "") {
    process::Command command;
    command.arguments = {self, "child", mode};
    if (!argument.empty()) command.arguments.push_back(argument);
    command.environment = process::current_environment();
    return command;
}

int run_child(const std::vector<std::string>& a) {
    const std::string mode = a.size() > 1 ? a[1] : "";
    // Bytes as they are: no CR added before LF, none taken away.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (mode == "echo") {
        for (std::string line; std::getline(std::cin, line);) {
            std::cout << line << std::endl;
            std::cerr << "error: " << line << std::endl;
        }
    } else if (mode == "environment") {
        for (const auto& [name, value] : process::current_environment())
            std::cout << name << '=' << value << '\n';
    } else if (mode == "spew") {
        const std::string block(65536, 'x');
        for (;;) std::cout.write(block.data(), static_cast<std::streamsize>(block.size()));
    } else if (mode == "sleep") {
        Sleep(30000);
    } else if (mode == "exit" && a.size() == 3) {
        return std::stoi(a[2]);
    }
    return 0;
}

// Signals the sleeping child that `context` points at from this thread, while the case's thread
// reads its output.
DWORD WINAPI interrupt_child(void* context) {
    Sleep(200);
    static_cast<process::Child*>(context)->signal(process::Signal::interrupt);
    return 0;
}

// Starts three echo children one after another; `context` is the thread's number on entry and
// "ok" or the failure on return.
DWORD WINAPI echo_three_times(void* context) {
    std::string& result = *static_cast<std::string*>(context);
    try {
        for (int i = 0; i < 3; ++i) {
            process::Command command = child("echo");
            command.input = process::Stream::pipe;
            process::Child echo(command);
            const std::string line = result + "-" + std::to_string(i);
            echo.write(line + "\n", process::deadline_in(30s));
            echo.close_input();
            if (echo.read_line(process::deadline_in(30s), 100) != line ||
                echo.read_line(process::deadline_in(30s), 100) != std::nullopt)
                throw quolt::OsError("wrong answer for " + line);
            echo.wait(process::deadline_in(30s));
        }
        result = "ok";
    } catch (const quolt::Error& failure) {
        result = failure.what();
    }
    return 0;
}

// A line for each thing the case saw, so that the test compares whole transcripts.
void run_parent(const std::string& name) {
    if (name == "echo") {
        process::Command command = child("echo");
        command.input = process::Stream::pipe;
        command.error = process::Stream::pipe;
        process::Child echo(command);
        echo.write("first\nsecond line\n", process::deadline_in(20s));
        echo.close_input();
        while (auto line = echo.read_line(process::deadline_in(20s), 100))
            std::cout << "line " << *line << '\n';
        std::cout << "status " << echo.wait(process::deadline_in(20s)) << '\n';
        std::cout << "errors " << echo.error_output().size() << '\n';
    } else if (name == "environment") {
        process::Command command = child("environment");
        command.environment = {{"SystemRoot", process::current_environment().at("SystemRoot")},
                               {"QUOLT_A", "1"},
                               {"QUOLT_B", "Иван Петров"}};
        std::cout << process::run(command, process::deadline_in(20s)).output;
    } else if (name == "deadline") {
        process::Child sleeper(child("sleep"));
        try {
            sleeper.read_line(process::deadline_in(300ms), 100);
        } catch (const quolt::TimeoutError&) {
            std::cout << "read timed out\n";
        }
        try {
            process::run(child("sleep"), process::deadline_in(300ms));
        } catch (const quolt::TimeoutError&) {
            std::cout << "run timed out\n";
        }
        try {
            process::run(child("spew"), process::deadline_in(300ms));
        } catch (const quolt::TimeoutError&) {
            std::cout << "endless output timed out\n";
        }
        sleeper.kill();
        std::cout << "killed " << sleeper.status().value_or(-1) << '\n';
        std::cout << "exit " << process::run(child("exit", "7"), process::deadline_in(20s)).status
                  << '\n';
    } else if (name == "dead") {
        process::Command command = child("exit", "0");
        command.input = process::Stream::pipe;
        process::Child gone(command);
        gone.wait(process::deadline_in(20s));
        try {
            gone.write(std::string(1 << 20, 'x'), process::deadline_in(20s));
        } catch (const quolt::TimeoutError&) {
            std::cout << "timeout\n";
        } catch (const quolt::OsError&) {
            std::cout << "write failed\n";
        }
        process::Command missing;
        missing.arguments = {"C:\\no\\such\\program.exe"};
        try {
            process::Child nothing(missing);
        } catch (const quolt::OsError& failure) {
            std::cout << "start failed\n";
        }
    } else if (name == "inherit") {
        // An inheritable handle that is not the child's: were it inherited, the child would keep
        // the pipe's writing end open after ours is closed.
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        HANDLE reader = nullptr;
        HANDLE writer = nullptr;
        if (!CreatePipe(&reader, &writer, &inheritable, 0)) throw quolt::OsError("CreatePipe");
        process::Child sleeper(child("sleep"));
        CloseHandle(writer);
        DWORD available = 0;
        const bool open = PeekNamedPipe(reader, nullptr, 0, nullptr, &available, nullptr);
        std::cout << (open ? "writer still open\n" : "writer closed\n");
        CloseHandle(reader);
    } else if (name == "signal") {
        // Without a console there is no Ctrl-C to send: the child ends at once, and the thread
        // that reads sees the end of its output.
        process::Child sleeper(child("sleep"));
        HANDLE thread = CreateThread(nullptr, 0, interrupt_child, &sleeper, 0, nullptr);
        const bool ended = !sleeper.read_line(process::deadline_in(20s), 100);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        std::cout << (ended ? "output ended\n" : "output went on\n");
        std::cout << "status " << sleeper.wait(process::deadline_in(20s)) << '\n';
    } else if (name == "threads") {
        // Windows threads: this MinGW's C++ runtime has none of its own.
        std::vector<std::string> results(4);
        std::vector<HANDLE> threads;
        for (std::string& result : results) {
            result = std::to_string(threads.size());
            threads.push_back(CreateThread(nullptr, 0, echo_three_times, &result, 0, nullptr));
        }
        WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
        for (HANDLE thread : threads) CloseHandle(thread);
        for (const std::string& result : results) std::cout << result << '\n';
    } else {
        throw quolt::OsError("unknown case " + name);
    }
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(quolt::win32::utf8(argv[i]));
    wchar_t path[32768];
    const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
    self = quolt::win32::utf8(std::wstring_view(path, length));
    try {
        if (arguments.size() >= 2 && arguments[0] == "child") return run_child(arguments);
        if (arguments.size() == 2 && arguments[0] == "parent") {
            run_parent(arguments[1]);
            return 0;
        }
        std::cerr << "usage: process_probe parent <case> | child <mode>\n";
        return 2;
    } catch (const quolt::Error& failure) {
        std::cerr << failure.kind() << ": " << failure.what() << '\n';
        return 1;
    }
}
