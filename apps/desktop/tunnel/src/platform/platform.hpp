#pragma once
// What tunnel control asks of the operating system; one file per system.
#include <filesystem>
#include <optional>
#include <quolt/tunnel.hpp>
#include <string_view>

namespace quolt::tunnel::platform {

// Runs the privileged program for one validated profile file (operate after its validation).
void run_privileged(Action action, const std::filesystem::path& profile_file,
                    const Privileged& privileged);

bool interface_up(std::string_view profile_id, std::string_view protocol, const StateQuery& query);

std::optional<std::filesystem::path> happ_client();

}  // namespace quolt::tunnel::platform
