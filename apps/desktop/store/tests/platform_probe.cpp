// Test program for Wine: one call of the store's Windows layer, or the system's message for an
// error code; prints "ok" or the failure's message.
//   write <path> <text> | replace <from> <to> | message <code>
#include <iostream>
#include <string>
#include <vector>

#include "../src/platform/platform.hpp"
#include "quolt/errors.hpp"
#include "quolt/win32.hpp"

extern "C" {
int _dowildcard = 0;
}

namespace platform = quolt::store::platform;

int wmain(int argc, wchar_t* argv[]) {
    std::vector<std::wstring> a(argv + 1, argv + argc);
    try {
        if (a.size() == 3 && a[0] == L"write") {
            platform::write_file(a[1], quolt::win32::utf8(a[2]), 0600);
        } else if (a.size() == 3 && a[0] == L"replace") {
            platform::replace(a[1], a[2]);
        } else if (a.size() == 2 && a[0] == L"message") {
            std::cout << quolt::win32::system_message(std::stoul(a[1])) << '\n';
            return 0;
        } else {
            std::cerr << "unknown probe command\n";
            return 2;
        }
        std::cout << "ok\n";
    } catch (const quolt::OsError& failure) {
        std::cout << failure.what() << '\n';
    }
    return 0;
}
