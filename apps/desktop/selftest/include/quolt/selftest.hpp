#pragma once
// The self-test of an installed build: the control service started in this process answers its
// health check, and the program started as an isolated provisioning worker refuses an empty
// deployment. Progress lines go to standard output, each flushed at once; any failure is thrown
// (the entry reports it), and the final result line is printed only when every check passed.
#include <chrono>
#include <filesystem>

namespace quolt::selftest {

// How long the isolated worker may take, from its start to its end.
inline constexpr std::chrono::milliseconds worker_limit = std::chrono::seconds(20);

// Runs every check; `worker` is the program started with `--provision-worker` (this program
// itself), `resource_folder` what the control service serves. A worker still running after
// `limit` is killed and the test fails; only tests pass another limit than the default. The
// control service's state lives in a private temporary folder that is removed in every case.
void run(const std::filesystem::path& resource_folder, const std::filesystem::path& worker,
         std::chrono::milliseconds limit = worker_limit);

}  // namespace quolt::selftest
