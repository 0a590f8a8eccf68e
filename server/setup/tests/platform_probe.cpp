// Test program for Wine: one call of the setup engine's Windows layer, or of the SSH core's socket
// layer that its sessions use; prints its result, or the failure's kind and message.
//   connect <host> <port> <milliseconds>   connects, sends "hello", closes
//   shutdown <host> <port>                 connects, blocks a reading thread, shuts the socket down
//   home | exe | zero <text>
//   hidden-read                            reads a line of standard input with echo off
//   interrupted-read                       the same under the program's Ctrl+C handling
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "../src/platform.hpp"
#include "../src/program_platform.hpp"
#include "platform/platform.hpp"  // the SSH core's
#include "quolt/errors.hpp"
#include "quolt/win32.hpp"

extern "C" {
int _dowildcard = 0;
}

namespace platform = quolt::setup::platform;
namespace sockets = quolt::ssh::platform;
using quolt::win32::utf8;

namespace {

void connect(const std::string& host, int port, int milliseconds) {
    const auto socket =
        sockets::connect_tcp("probe", host, port, std::chrono::milliseconds(milliseconds));
    static constexpr char kHello[] = "hello";
    ::send(socket, kHello, sizeof kHello - 1, 0);
    sockets::close_socket(socket);
    std::cout << "connected\n";
}

void shut_down(const std::string& host, int port) {
    const auto socket = sockets::connect_tcp("probe", host, port, std::chrono::seconds(10));
    struct Reading {
        quolt::ssh::Socket socket;
        int received;
    } reading{socket, 0};
    // A thread of the system's own: this runtime's threads are Win32 threads without std::thread.
    HANDLE reader = ::CreateThread(
        nullptr, 0,
        [](void* context) -> DWORD {
            auto& reading = *static_cast<Reading*>(context);
            char byte = 0;
            reading.received = ::recv(reading.socket, &byte, 1, 0);
            return 0;
        },
        &reading, 0, nullptr);
    // Long enough for the reader to be blocked in recv.
    ::Sleep(300);
    sockets::shutdown_socket(socket);
    // Bounded: a reader that shutdown did not wake is reported, not waited for.
    const bool woke = ::WaitForSingleObject(reader, 10000) == WAIT_OBJECT_0;
    if (woke) {
        ::CloseHandle(reader);
        sockets::close_socket(socket);
    }
    std::cout << (woke ? "recv returned " + std::to_string(reading.received) : "recv still blocked")
              << '\n';
    std::cout.flush();
    if (!woke) ::ExitProcess(0);
}

void zero(std::string text) {
    const auto size = text.size();
    quolt::ssh::secure_zero(text);
    std::cout << (text.size() == size && text.find_first_not_of('\0') == std::string::npos
                      ? "zeroed"
                      : "not zeroed")
              << '\n';
}

void hidden_read() {
    std::string line;
    const bool hidden = platform::without_echo(stdin, [&] {
        std::cout << "> " << std::flush;
        char buffer[256] = {};
        if (std::fgets(buffer, sizeof buffer, stdin) != nullptr) line = buffer;
    });
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::cout << (hidden ? "hidden " : "shown ") << line << '\n';
}

bool console_echoes() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) &&
           (mode & ENABLE_ECHO_INPUT) != 0;
}

// Ctrl+C during a hidden read: echo comes back at once, the flag is raised, and a second Ctrl+C
// ends the program. The prompt waits for the first one before it reads, so that what is typed
// next shows whether the console echoes again.
void interrupted_read() {
    platform::catch_interrupts();
    bool echo_after = false;
    platform::without_echo(stdin, [&] {
        std::cout << "> " << std::flush;
        for (int wait = 0; wait < 300 && !platform::interrupted(); ++wait) ::Sleep(100);
        std::cout << "type" << std::flush;
        char buffer[256] = {};
        std::fgets(buffer, sizeof buffer, stdin);
        echo_after = console_echoes();
    });
    std::cout << "interrupted " << platform::interrupted() << " echo "
              << (echo_after ? "on" : "off") << std::endl;
    for (int wait = 0; wait < 300; ++wait) ::Sleep(100);
    std::cout << "no second interrupt" << std::endl;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
    std::vector<std::string> a;
    for (int i = 1; i < argc; ++i) a.push_back(utf8(argv[i]));
    try {
        if (a.size() == 4 && a[0] == "connect") {
            connect(a[1], std::stoi(a[2]), std::stoi(a[3]));
        } else if (a.size() == 3 && a[0] == "shutdown") {
            shut_down(a[1], std::stoi(a[2]));
        } else if (a.size() == 1 && a[0] == "home") {
            std::cout << utf8(sockets::account_home().wstring()) << '\n';
        } else if (a.size() == 1 && a[0] == "exe") {
            std::cout << utf8(platform::executable_path().wstring()) << '\n';
        } else if (a.size() == 2 && a[0] == "zero") {
            zero(a[1]);
        } else if (a.size() == 1 && a[0] == "hidden-read") {
            hidden_read();
        } else if (a.size() == 1 && a[0] == "interrupted-read") {
            interrupted_read();
        } else {
            std::cerr << "unknown probe command\n";
            return 2;
        }
    } catch (const quolt::OsError& failure) {
        std::cout << failure.kind() << ": " << failure.what() << '\n';
    }
    return 0;
}
