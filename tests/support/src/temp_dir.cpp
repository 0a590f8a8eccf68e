/*
 * Makes a uniquely named directory under the system's temporary path and deletes it, contents
 * included, on destruction.
 */
#include "quolt/test_support/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quolt::test_support {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quolt-test-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error_code, a failed removal does not throw from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace quolt::test_support
