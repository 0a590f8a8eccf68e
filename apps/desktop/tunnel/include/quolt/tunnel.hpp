#pragma once
// Tunnel control without a window: the state query of one tunnel, the privileged up/down of one
// stored profile (pkexec and the system helper on Linux, QuoltVPN-helper elevated on Windows), and
// where the Happ client lives. The desktop keeps no tunnel state: every answer is asked afresh.
#include <chrono>
#include <filesystem>
#include <optional>
#include <quolt/process.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quolt::tunnel {

enum class Action { up, down };

// "up" or "down", as the privileged programs take it.
std::string_view action_name(Action action);

// Where the privileged programs are and how long one of them may take.
struct Privileged {
    // Linux: the root-owned system helper that pkexec runs through the system's Python.
    std::filesystem::path helper = "/usr/local/lib/quoltvpn/linux_helper.py";
    std::filesystem::path python = "/usr/bin/python3";
    std::string pkexec = "pkexec";  // found on the search path
    // Windows: QuoltVPN-helper.exe in this folder (the folder of the running program).
    std::filesystem::path program_folder;
    std::chrono::milliseconds limit{180000};
};

inline constexpr std::string_view helper_missing =
    "Установите системный помощник: sudo bash install-linux.sh";
inline constexpr std::string_view operation_failed =
    "Операция не выполнена. Проверьте VPN-движок и polkit. ";
inline constexpr std::size_t error_tail_length = 400;  // code points of the helper's stderr

// The system helper may run as root only when nobody but root can have changed it: a regular file
// once links are followed, owned by uid 0, with neither the group- nor the other-write bit.
bool helper_trusted(const std::filesystem::path& helper);

// Brings the tunnel of one stored profile file up or down with administrator rights. The file is
// read and validated again first, so that a file changed after the list was drawn is caught.
// Blocks for up to `limit`. Fails with ValidationError (the profile), NotFound (helper missing or
// not trusted), OsError (the system's message, or the helper's failure with the end of its error
// output) or TimeoutError.
void operate(Action action, const std::filesystem::path& profile_file,
             const Privileged& privileged);

// The Windows half of operate: QuoltVPN-helper.exe elevated through the "runas" verb. Built only
// for Windows.
void elevate_windows(Action action, const std::filesystem::path& profile_file,
                     const Privileged& privileged);

// The end of a child's error output shown to people: at most `count` code points of the text,
// taken from its end; bytes that are not UTF-8 become U+FFFD first.
std::string text_tail(std::string_view bytes, std::size_t count);

// Where the state of tunnels is asked.
struct StateQuery {
    std::filesystem::path net_folder = "/sys/class/net";  // Linux: one entry per interface
};

// Whether the tunnel of a profile is up: on Linux, whether the interface named after the profile
// exists; on Windows, whether the engine's service for it is running. Fails (OsError) only when
// the state query program cannot be started.
bool interface_up(std::string_view profile_id, std::string_view protocol,
                  const StateQuery& query = {});

// The Windows service that the native engine runs for a profile.
std::string service_name(std::string_view profile_id, std::string_view protocol);

// Whether `sc.exe query` output, taken as bytes, holds a colon, white space, the digit 4 and one
// more white space: how the query prints the state of a running service.
bool service_running(std::string_view query_output);

// The environment of the programs that the desktop starts: this process's own, less the owner
// token of a control service that the window may host.
process::Environment child_environment();

// The Happ client: on Windows Happ\Happ.exe under ProgramFiles, elsewhere the first executable
// named happ on the search path; nothing when it is missing.
std::optional<std::filesystem::path> happ_client();

// The Happ client's public page, opened when the client is missing (a setting).
inline constexpr std::string_view happ_page = "https://www.happ.su/";

}  // namespace quolt::tunnel
