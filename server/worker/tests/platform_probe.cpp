// Test program for Wine: the worker's Windows layer.
//   take         takes standard output, then writes through every name of standard output and
//                one line to the protocol stream
//   reader-gone  takes standard output, writes "ready" to the protocol stream, waits for a line
//                on standard input, then writes to the protocol stream until a write fails
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "../src/platform/platform.hpp"
#include "quolt/errors.hpp"

extern "C" {
int _dowildcard = 0;
}

namespace platform = quolt::worker::platform;

namespace {

int take() {
    std::FILE* protocol = platform::take_standard_output();
    std::printf("stray printf\n");
    std::fflush(stdout);
    std::cout << "stray cout" << std::endl;
    static constexpr char kRuntime[] = "stray descriptor\n";
    _write(1, kRuntime, sizeof kRuntime - 1);
    static constexpr char kSystem[] = "stray handle\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), kSystem, sizeof kSystem - 1, &written, nullptr);
    std::fputs("{\"event\": \"complete\"}\n", protocol);
    return std::fflush(protocol) == 0 ? 0 : 1;
}

int reader_gone() {
    std::FILE* protocol = platform::take_standard_output();
    std::fputs("ready\n", protocol);
    std::fflush(protocol);
    std::string go;
    std::getline(std::cin, go);
    const std::string block(4096, 'x');
    // A pipe holds far less than this, so a write that still succeeds here is a real fault.
    for (int attempt = 0; attempt < 256; ++attempt) {
        std::fputs(block.c_str(), protocol);
        if (std::fflush(protocol) != 0 || std::ferror(protocol)) {
            std::cerr << "write failed" << std::endl;
            return 0;
        }
    }
    std::cerr << "every write succeeded" << std::endl;
    return 3;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
    std::vector<std::wstring> a(argv + 1, argv + argc);
    try {
        if (a.size() == 1 && a[0] == L"take") return take();
        if (a.size() == 1 && a[0] == L"reader-gone") return reader_gone();
        std::cerr << "unknown probe command\n";
        return 2;
    } catch (const quolt::OsError& failure) {
        std::cerr << failure.what() << '\n';
        return 1;
    }
}
