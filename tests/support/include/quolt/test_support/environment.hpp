#pragma once
// Environment variables set for one test and put back as they were afterwards.
#include <map>
#include <optional>
#include <string>

namespace quolt::test_support {

class ScopedEnvironment {
  public:
    // Each variable is set to its value, or unset when it has none.
    explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quolt::test_support
