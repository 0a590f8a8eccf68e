/*
 * Runs the helper script through pkexec, takes a folder entry as the sign of a running tunnel, and
 * searches PATH for the happ program. A privileged run first checks the helper's owner and mode,
 * then starts pkexec with a list of separate arguments, a reduced environment and a time limit. A
 * timeout or a non-zero exit status reaches the caller as an exception.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <quolt/errors.hpp>
#include <quolt/process.hpp>
#include <string>

#include "platform.hpp"

namespace quolt::tunnel {

namespace fs = std::filesystem;

// stat follows links, so a link is judged by the file it points to. Mode 0755 passes because 0755
// & 022 is 0; 0775 leaves 020 and fails.
bool helper_trusted(const fs::path& helper) {
    struct stat info {};
    if (::stat(helper.c_str(), &info) != 0) return false;
    return S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & 022) == 0;
}

namespace platform {

void run_privileged(Action action, const fs::path& profile_file, const Privileged& privileged) {
    if (!helper_trusted(privileged.helper)) throw NotFound(std::string(helper_missing));
    process::Command command;
    command.arguments = {privileged.pkexec, privileged.python.string(), privileged.helper.string(),
                         std::string(action_name(action)), profile_file.string()};
    command.environment = child_environment();
    command.output = process::Stream::none;  // not used
    command.error = process::Stream::pipe;
    process::Result finished;
    try {
        finished = process::run(command, process::deadline_in(privileged.limit));
    } catch (const TimeoutError&) {
        throw TimeoutError("Время ожидания системного помощника истекло");
    }
    if (finished.status != 0) {
        throw OsError(std::string(operation_failed) +
                      text_tail(finished.error_output, error_tail_length));
    }
}

bool interface_up(std::string_view profile_id, std::string_view, const StateQuery& query) {
    std::error_code ignored;
    // The error_code overload turns a failed lookup into false instead of an exception.
    return fs::exists(query.net_folder / std::string(profile_id), ignored);
}

std::optional<fs::path> happ_client() {
    const char* search = std::getenv("PATH");
    if (search == nullptr) return std::nullopt;
    std::string_view rest = search;
    for (;;) {
        const std::size_t colon = rest.find(':');
        // Without a further colon, substr(0, npos) takes the whole rest, so the last entry is
        // still examined before the loop ends.
        const std::string_view folder = rest.substr(0, colon);
        // An empty entry would mean the current folder: never a place to start programs from.
        if (!folder.empty()) {
            const fs::path candidate = fs::path(std::string(folder)) / "happ";
            struct stat info {};
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace platform

}  // namespace quolt::tunnel
