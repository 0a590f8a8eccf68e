/*
 * Overrides environment variables for the lifetime of an object: the constructor records each old
 * value before changing it, and the destructor puts the recorded values back.
 */
#include "quolt/test_support/environment.hpp"

#include <cstdlib>

namespace quolt::test_support {

namespace {

// No value means that the variable is removed, which differs from an empty string: that leaves it
// defined.
void set(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(
    const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        set(name, value);
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) set(name, value);
}

}  // namespace quolt::test_support
