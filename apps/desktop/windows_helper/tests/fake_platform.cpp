/*
 * Stands in for Windows beneath the helper's real logic: the platform functions answer from the
 * maps and sets of one global `fake::Windows`, which a test fills before the run. Calls that can
 * fail log themselves first, so a step that throws still appears in the log. Creating the folder,
 * writing and removing change the same maps, so later calls, and a second run without a reset, see
 * the result.
 */
#include "fake_platform.hpp"

#include "../src/platform/platform.hpp"
#include "quolt/errors.hpp"

namespace quolt::windows_helper {

fake::Windows fake::windows;

namespace platform {

namespace {

fake::Windows& w = fake::windows;

// `call` is the bare function name, not the logged text with its path, and the stored text becomes
// the whole message.
void fail_if_asked(const std::string& call) {
    if (auto failure = w.failures.find(call); failure != w.failures.end())
        throw OsError(failure->second);
}

}  // namespace

bool is_user_an_admin() {
    w.calls.push_back("is_user_an_admin");
    return w.admin;
}

std::string read_file(const std::string& path, std::size_t limit) {
    w.calls.push_back("read_file " + path);
    fail_if_asked("read_file");
    auto file = w.files.find(path);
    if (file == w.files.end()) throw OsError(path + ": The system cannot find the file specified.");
    std::string data = file->second.substr(0, limit);
    // Counted after the cut to `limit`, so a test can tell how much of a larger file the helper
    // took.
    w.bytes_read += data.size();
    return data;
}

long shell_folder(int csidl, std::string& path) {
    w.calls.push_back("shell_folder " + std::to_string(csidl));
    auto folder = w.shell_folders.find(csidl);
    if (folder == w.shell_folders.end()) return 0x80004005L;  // E_FAIL
    path = folder->second;
    return 0;
}

bool is_regular_file(const std::string& path) {
    w.calls.push_back("is_regular_file " + path);
    return w.programs.count(path) > 0 || w.files.count(path) > 0;
}

LinkState link_state(const std::string& path) {
    w.calls.push_back("link_state " + path);
    LinkState state;
    state.reparse_point = w.reparse_points.count(path) > 0;
    state.exists = state.reparse_point || w.files.count(path) > 0 || w.folders.count(path) > 0;
    // A missing path keeps zero links; `linked` in the helper accepts that because it looks at the
    // count only when `exists` is set.
    if (state.exists) state.links = w.links.count(path) ? w.links.at(path) : 1;
    return state;
}

Folder::~Folder() {
    // A moved-from Folder has a null handle, so handing the folder on from `create_folder` logs
    // one release, not several.
    if (!handle_) return;
    w.calls.push_back("release_folder " + path_);
    --w.folders_held;
}

HeldFolder create_folder(const std::string& path, std::string_view sddl) {
    w.calls.push_back("create_folder " + path + " " + std::string(sddl));
    fail_if_asked("create_folder");
    // The swap takes effect here, after the helper's check by path has already passed.
    if (w.planted_before_open.count(path)) w.reparse_points.insert(path);
    // The address serves only as a non-null handle; nothing reads through it.
    HeldFolder held{.folder = Folder(&w, path)};
    ++w.folders_held;
    held.reparse_point = w.reparse_points.count(path) > 0;
    held.directory = w.files.count(path) == 0;
    if (auto folder = w.folders.find(path); folder != w.folders.end()) {
        held.owner_sid = folder->second;
    } else if (held.reparse_point || !held.directory) {
        held.owner_sid = "S-1-5-32-544";  // what a planted link or file may well show
    } else {
        w.folders[path] = "S-1-5-32-544";
        held.created = true;
    }
    return held;
}

LinkState link_state(const Folder& folder, const std::string& name) {
    return link_state(folder.path() + "\\" + name);
}

LinkState write_file(const Folder& folder, const std::string& name, std::string_view data) {
    const std::string path = folder.path() + "\\" + name;
    w.calls.push_back("write_file " + path);
    if (w.planted_before_open.count(path)) {
        w.files.erase(path);
        w.reparse_points.insert(path);
    }
    LinkState state;
    state.exists = true;
    state.reparse_point = w.reparse_points.count(path) > 0;
    state.links = w.links.count(path) ? w.links.at(path) : 1;
    if (!state.reparse_point && state.links == 1) w.files[path] = std::string(data);
    return state;
}

unsigned long run(const std::vector<std::string>& command) {
    std::string call = "run";
    for (const std::string& argument : command) call += " " + argument;
    w.calls.push_back(call);
    fail_if_asked("run");
    return w.statuses.count(command.at(0)) ? w.statuses.at(command.at(0)) : 0;
}

void remove_file(const Folder& folder, const std::string& name) {
    const std::string path = folder.path() + "\\" + name;
    w.calls.push_back("remove_file " + path);
    w.files.erase(path);
}

// Not entered in `calls`, so a run that only prints the usage leaves that log empty.
void write_error(std::string_view text) {
    w.standard_error += text;
}

void message_box(const std::string& text, std::string_view title, unsigned style) {
    w.calls.push_back("message_box");
    w.boxes.push_back({text, std::string(title), style});
}

}  // namespace platform
}  // namespace quolt::windows_helper
