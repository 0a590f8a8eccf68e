// Test program for Wine: runs one call of the helper's Windows layer or of the Windows crypto
// side of core, so that the tests can check them against the real system's behaviour.
//   sha256 <file> | random <count> | token <count> | uuid | equal <a> <b>
//   link <path> | link <folder> <name> | remove <folder> <name> | write <folder> <name> <text>
//   read <path> <limit> | hold <folder> | run <program> [argument ...]
// The folder commands hold the folder as the helper does; `hold` then tries to rename and to delete
// it, once while it is held and once after, and prints the error codes (0: done).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "../src/platform/platform.hpp"
#include "quolt/crypto.hpp"
#include "quolt/errors.hpp"
#include "quolt/win32.hpp"
#include "quolt/windows_helper.hpp"

extern "C" {
int _dowildcard = 0;
}

namespace platform = quolt::windows_helper::platform;
namespace crypto = quolt::crypto;

namespace {

platform::HeldFolder hold(const std::string& folder) {
    return platform::create_folder(folder, quolt::windows_helper::folder_sddl);
}

void print(const platform::LinkState& state) {
    std::cout << state.exists << ' ' << state.reparse_point << ' ' << state.links << '\n';
}

// 0 when the folder could be renamed (it is renamed back) or deleted, else the error code.
unsigned long try_rename(const std::string& folder) {
    const std::wstring from = quolt::win32::utf16(folder), to = from + L".moved";
    if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return GetLastError();
    return MoveFileExW(to.c_str(), from.c_str(), 0) ? 0 : 1000000 + GetLastError();
}

unsigned long try_delete(const std::string& folder) {
    const std::wstring path = quolt::win32::utf16(folder);
    if (!RemoveDirectoryW(path.c_str())) return GetLastError();
    return CreateDirectoryW(path.c_str(), nullptr) ? 0 : 1000000 + GetLastError();
}

int probe(const std::vector<std::string>& a) {
    const std::string command = a.empty() ? "" : a[0];
    if (command == "sha256" && a.size() == 2) {
        std::cout << crypto::sha256_hex(platform::read_file(a[1], SIZE_MAX)) << '\n';
    } else if (command == "random" && a.size() == 2) {
        std::cout << crypto::hex(crypto::random_bytes(std::stoul(a[1]))) << '\n';
    } else if (command == "token" && a.size() == 2) {
        std::cout << crypto::random_token(std::stoul(a[1])) << '\n';
    } else if (command == "uuid" && a.size() == 1) {
        std::cout << crypto::uuid4() << '\n';
    } else if (command == "equal" && a.size() == 3) {
        std::cout << crypto::equal_constant_time(a[1], a[2]) << '\n';
    } else if (command == "link" && a.size() == 2) {
        print(platform::link_state(a[1]));
    } else if (command == "link" && a.size() == 3) {
        print(platform::link_state(hold(a[1]).folder, a[2]));
    } else if (command == "remove" && a.size() == 3) {
        platform::remove_file(hold(a[1]).folder, a[2]);
    } else if (command == "read" && a.size() == 3) {
        std::cout << platform::read_file(a[1], std::stoul(a[2])).size() << '\n';
    } else if (command == "write" && a.size() == 4) {
        print(platform::write_file(hold(a[1]).folder, a[2], a[3]));
    } else if (command == "hold" && a.size() == 2) {
        unsigned long rename_held = 0, delete_held = 0;
        {
            platform::HeldFolder held = hold(a[1]);
            std::cout << held.created << ' ' << held.directory << ' ' << held.reparse_point << ' ';
            rename_held = try_rename(a[1]);
            delete_held = try_delete(a[1]);
        }
        std::cout << rename_held << ' ' << delete_held << ' ' << try_rename(a[1]) << ' '
                  << try_delete(a[1]) << '\n';
    } else if (command == "run" && a.size() >= 2) {
        std::cout << platform::run(std::vector<std::string>(a.begin() + 1, a.end())) << '\n';
    } else {
        std::cerr << "unknown probe command\n";
        return 2;
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(quolt::win32::utf8(argv[i]));
    try {
        return probe(arguments);
    } catch (const quolt::Error& failure) {
        std::cerr << failure.kind() << ": " << failure.what() << '\n';
        return 1;
    }
}
