// Test program for Wine: runs one call of the helper's Windows layer or of the Windows crypto
// side of core, so that the tests can check them against the real system's behaviour.
//   sha256 <file> | random <count> | token <count> | uuid | equal <a> <b>
//   link <path> | remove <path> | read <path> <limit> | write <path> <text>
//   run <program> [argument ...]
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "../src/platform/platform.hpp"
#include "quolt/crypto.hpp"
#include "quolt/errors.hpp"
#include "quolt/win32.hpp"

extern "C" {
int _dowildcard = 0;
}

namespace platform = quolt::windows_helper::platform;
namespace crypto = quolt::crypto;

namespace {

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
        platform::LinkState state = platform::link_state(a[1]);
        std::cout << state.exists << ' ' << state.reparse_point << ' ' << state.links << '\n';
    } else if (command == "remove" && a.size() == 2) {
        platform::remove_file(a[1]);
    } else if (command == "read" && a.size() == 3) {
        std::cout << platform::read_file(a[1], std::stoul(a[2])).size() << '\n';
    } else if (command == "write" && a.size() == 3) {
        platform::LinkState state = platform::write_file(a[1], a[2]);
        std::cout << state.exists << ' ' << state.reparse_point << ' ' << state.links << '\n';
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
