#include "quolt/windows_helper.hpp"

#include <exception>
#include <utility>

#include "platform/platform.hpp"
#include "quolt/errors.hpp"
#include "quolt/process.hpp"
#include "quolt/profiles.hpp"
#include "quolt/utf8.hpp"

namespace quolt::windows_helper {

namespace {

constexpr std::string_view usage =
    "Usage: QuoltVPN-helper.exe up|down <profile file>\n"
    "Installs (up) or removes (down) the tunnel service of one profile; needs administrator "
    "rights.\n";

using utf8::byte_order_mark;

enum class Action { up, down };

struct Engine {
    std::string_view folder;  // under Program Files
    std::string_view executable;
    std::string_view missing;
};

constexpr Engine amneziawg{"AmneziaWG", "amneziawg.exe", "Install official AmneziaWG"};
constexpr Engine wireguard{"WireGuard", "wireguard.exe", "Install official WireGuard"};

std::string join(std::string folder, std::string_view name) {
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    folder += name;
    return folder;
}

// Decodes the file as UTF-8, drops one leading byte-order mark and validates it. No more is read
// than the validator's limit allows and one byte to show that a file is too large.
profiles::TunnelProfile read_profile(const std::string& path) {
    std::string text =
        platform::read_file(path, byte_order_mark.size() + profiles::max_profile_bytes + 1);
    utf8::check(text);
    std::string_view view = text;
    if (view.starts_with(byte_order_mark)) view.remove_prefix(byte_order_mark.size());
    return profiles::validate(view);
}

void run_engine(const std::string& engine, const std::vector<std::string>& arguments) {
    std::vector<std::string> command{engine};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const unsigned long status = platform::run(command);
    if (status != 0)
        throw OsError(process::windows_command_line(command) + " failed with exit status " +
                      std::to_string(status));
}

// Creates the helper folder with its final access list in the same call, or accepts an existing
// one that Administrators own, unchanged; returns it held.
platform::Folder secure_folder(const std::string& path) {
    platform::HeldFolder held = platform::create_folder(path, folder_sddl);
    // Judged on the handle that stays open: the path may have been swapped for a junction since
    // it was looked at.
    if (held.reparse_point) throw OsError("Reparse point rejected");
    if (!held.directory) throw OsError(path + ": not a folder");
    // An existing folder is trusted only when Administrators own it, since its owner could have
    // given anyone access; its access list is left as it is.
    if (!held.created && held.owner_sid != administrators_sid)
        throw OsError(
            "QuoltVPN folder must be owned by Administrators; remove the untrusted folder first");
    return std::move(held.folder);
}

bool linked(const platform::LinkState& state) {
    return state.reparse_point || (state.exists && state.links != 1);
}

void perform(Action action, const std::string& profile_path) {
    if (!platform::is_user_an_admin()) throw OsError("Administrator privileges required");

    const profiles::TunnelProfile profile = read_profile(profile_path);

    // The engine is looked for before anything is created, so that a missing one changes nothing.
    const Engine& engine = profile.protocol == "awg" ? amneziawg : wireguard;
    const std::string engine_path =
        join(join(system_folder(csidl_program_files), engine.folder), engine.executable);
    if (!platform::is_regular_file(engine_path)) throw OsError(std::string(engine.missing));

    const std::string folder_path = join(system_folder(csidl_common_appdata), "QuoltVPN");
    if (platform::link_state(folder_path).reparse_point) throw OsError("Reparse point rejected");
    // Held to the end of the run: the tunnel file is opened through this handle, and the engine
    // reads it by a path that, while the folder cannot be swapped, still leads here.
    const platform::Folder folder = secure_folder(folder_path);

    // A link here could make the engine read, or the write below clobber, a file elsewhere.
    const std::string tunnel_name = profile.profile_id + ".conf";
    const std::string tunnel_file = join(folder_path, tunnel_name);
    if (linked(platform::link_state(folder, tunnel_name))) throw OsError("Link rejected");

    if (action == Action::up) {
        // The canonical text is UTF-8 with LF line ends and no byte-order mark already. The file
        // is checked again on the handle that writes it: a link planted since the check above is
        // refused there, not written through.
        if (linked(platform::write_file(folder, tunnel_name, profile.canonical_text)))
            throw OsError("Link rejected");
        run_engine(engine_path, {"/installtunnelservice", tunnel_file});
    } else {
        // The engine names the tunnel after the file's base name, the profile id.
        run_engine(engine_path, {"/uninstalltunnelservice", profile.profile_id});
        platform::remove_file(folder, tunnel_name);
    }
}

}  // namespace

std::string system_folder(int csidl) {
    std::string path;
    if (platform::shell_folder(csidl, path) != 0)
        throw OsError("Windows system folder unavailable");
    return path;
}

int main(const std::vector<std::string>& arguments) {
    if (arguments.size() != 2 || (arguments[0] != "up" && arguments[0] != "down")) {
        platform::write_error(usage);
        return 2;
    }
    try {
        perform(arguments[0] == "up" ? Action::up : Action::down, arguments[1]);
        return 0;
    } catch (const std::exception& failure) {
        // The top of the program: every failure, of any kind, ends in the one message box.
        platform::message_box(failure.what(), message_title, mb_iconerror);
        return 1;
    }
}

}  // namespace quolt::windows_helper
