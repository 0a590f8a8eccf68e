// Runs the shared tunnel profile validator over standard input, so the panel's tests check the
// profiles it hands out with the very code that the desktop and the helper use.
// Prints "ok <protocol> <profile id>" and exits 0, or prints the refusal and exits 1.
#include <iostream>
#include <iterator>
#include <quolt/errors.hpp>
#include <quolt/profiles.hpp>
#include <string>

int main() {
    const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    try {
        const auto profile = quolt::profiles::validate(text);
        std::cout << "ok " << profile.protocol << ' ' << profile.profile_id << '\n';
        return 0;
    } catch (const quolt::ValidationError& e) {
        std::cout << e.what() << '\n';
        return 1;
    }
}
