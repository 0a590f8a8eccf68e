// QuoltVPN-helper.exe's entry. The wide entry point gets the arguments as Windows passed them,
// so a profile path outside the system's ANSI code page (a Cyrillic user name) stays intact.
#include <string>
#include <vector>

#include "quolt/win32.hpp"
#include "quolt/windows_helper.hpp"

// The runtime must not expand * and ? in the arguments: a path is taken as written.
extern "C" {
int _dowildcard = 0;
}

int wmain(int argc, wchar_t* argv[]) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(quolt::win32::utf8(argv[i]));
    return quolt::windows_helper::main(arguments);
}
