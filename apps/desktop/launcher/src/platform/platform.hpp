#pragma once
// The few places where the entry asks the operating system something; one file per system.
#include <filesystem>
#include <optional>

namespace quolt::launcher::platform {

// The variable's value when it is set and not empty.
std::optional<std::filesystem::path> environment(const char* name);

// The user's home folder as the system reports it.
std::filesystem::path home_folder();

}  // namespace quolt::launcher::platform
