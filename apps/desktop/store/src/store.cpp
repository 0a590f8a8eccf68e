#include <quolt/ascii.hpp>
#include <quolt/configuration.hpp>
#include <quolt/errors.hpp>
#include <quolt/files.hpp>
#include <quolt/profiles.hpp>
#include <quolt/store.hpp>
#include <quolt/utf8.hpp>

#include <algorithm>
#include <system_error>

#include "platform/platform.hpp"

namespace quolt::store {

namespace fs = std::filesystem;

namespace {

using utf8::byte_order_mark;
constexpr unsigned private_file = 0600;
constexpr unsigned private_folder = 0700;
constexpr unsigned default_file = 0666;  // less the umask: labels hold nothing secret

fs::path labels_path(const fs::path& folder) {
    return folder / "labels.json";
}
fs::path manifest_path(const fs::path& folder) {
    return folder / "bundle.json";
}
fs::path control_path(const fs::path& folder) {
    return folder / "control";
}

[[noreturn]] void fail(const fs::path& path, const std::error_code& error) {
    const auto name = path.u8string();
    throw OsError(std::string(name.begin(), name.end()) + ": " + error.message());
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return ascii::lower(x) == ascii::lower(y); });
}

bool is_profile_file_name(std::string_view name) {
    constexpr std::string_view prefix = "quolt";
    constexpr std::string_view suffix = ".conf";
    if (name.size() < prefix.size() + suffix.size()) return false;
    const auto head = name.substr(0, prefix.size());
    const auto tail = name.substr(name.size() - suffix.size());
    if (platform::names_ignore_case)
        return ascii_iequal(head, prefix) && ascii_iequal(tail, suffix);
    return head == prefix && tail == suffix;
}

Json empty_bundle() {
    Json bundle = Json::object();
    bundle["version"] = 1;
    bundle["active"] = nullptr;
    bundle["profiles"] = Json::array();
    bundle["deployments"] = Json::array();
    return bundle;
}

// The manifest and the control configuration, read strictly: a byte-order mark is refused, the
// text goes through the whole bundle validation.
std::optional<Json> read_bundle_file(const fs::path& path) {
    auto text = files::read_if_exists(path);
    if (!text) return std::nullopt;
    return configuration::loads(*text, profiles::validate_fields);
}

}  // namespace

void storage(const fs::path& folder) {
    files::make_folder(folder, private_folder);
    // Again on every open: a folder that someone widened is private again before we write to it.
    platform::restrict_folder(folder);
}

std::vector<fs::path> profile_files(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) fail(folder, error);
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) fail(folder, error);
        const auto name = it->path().filename().u8string();
        if (!is_profile_file_name(
                std::string_view(reinterpret_cast<const char*>(name.data()), name.size()))) {
            continue;
        }
        std::error_code type_error;
        if (it->is_regular_file(type_error)) found.push_back(it->path());
    }
    if (error) fail(folder, error);
    std::sort(found.begin(), found.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    return found;
}

Json labels(const fs::path& folder) {
    const auto text = files::read_if_exists(labels_path(folder));
    if (!text) return Json::object();
    Json names = json::parse(*text);
    const bool texts_only =
        names.is_object() && std::all_of(names.begin(), names.end(),
                                         [](const Json& label) { return label.is_string(); });
    if (!texts_only) throw ValidationError("labels.json must map profile ids to texts");
    return names;
}

std::string read_profile_file(const fs::path& file) {
    std::string text = files::read(file);
    if (text.starts_with(byte_order_mark)) text.erase(0, byte_order_mark.size());
    return text;
}

std::string save_profile(const fs::path& folder, std::string_view text, std::string_view label) {
    const auto profile = profiles::validate(text);
    utf8::check(label);  // a refused label, like a refused profile, writes nothing
    storage(folder);

    // Replaced in one step rather than truncated in place: a crash or a full disk must not leave
    // the only copy of a profile or of the labels half written.
    files::write_atomic(folder / (profile.profile_id + ".conf"), profile.canonical_text,
                        private_file);

    Json names = labels(folder);
    names[profile.profile_id] = std::string(utf8::prefix(label, max_label_length));
    files::write_atomic(labels_path(folder), json::compact(names), default_file);
    return profile.profile_id;
}

Json manifest(const fs::path& folder) {
    return read_bundle_file(manifest_path(folder)).value_or(empty_bundle());
}

Json bundle_data(const fs::path& folder, std::optional<std::string> selected) {
    storage(folder);
    Json manifest = store::manifest(folder);
    if (auto control = read_bundle_file(control_path(folder) / "config.json")) {
        // Once the control service has its configuration, the deployments are edited there.
        manifest["deployments"] = std::move((*control)["deployments"]);
    }

    Json entries = Json::array();
    for (auto& entry : manifest["profiles"]) {
        if (entry["protocol"] == "happ") entries.push_back(std::move(entry));
    }
    // Tunnel entries of the manifest are only copies: the profile files are the source.
    const Json names = labels(folder);
    for (const auto& file : profile_files(folder)) {
        auto profile = profiles::validate(read_profile_file(file));
        const auto label = names.find(profile.profile_id);
        Json entry = Json::object();
        entry["id"] = profile.profile_id;
        entry["name"] = label != names.end() ? *label : Json(profile.profile_id);
        entry["protocol"] = std::move(profile.protocol);
        entry["config"] = std::move(profile.canonical_text);
        entries.push_back(std::move(entry));
    }

    Json result = Json::object();
    result["version"] = 1;
    result["active"] = selected ? Json(std::move(*selected)) : std::move(manifest["active"]);
    result["profiles"] = std::move(entries);
    result["deployments"] = std::move(manifest["deployments"]);
    return result;
}

Json apply_bundle(const fs::path& folder, const Json& bundle) {
    // Escaped, so that the size limit applies to the same text whatever the input's characters.
    const Json canonical =
        configuration::loads(json::compact(bundle, json::NonAscii::escape), profiles::validate_fields);
    storage(folder);

    for (const auto& entry : canonical.at("profiles")) {
        if (entry.at("protocol") == "happ") continue;
        save_profile(folder, entry.at("config").get<std::string>(),
                     entry.at("name").get<std::string>());
    }

    // The manifest is a text file of the system.
    const std::string text = json::indented(canonical, json::NonAscii::keep, files::text_line_end);
    files::write_atomic(manifest_path(folder), text, private_file);

    // A new control folder is private; one that exists keeps the rights it has.
    const fs::path control = control_path(folder);
    files::make_folder(control, private_folder);
    // The control service may read config.json at any moment: it only ever sees a whole file.
    const fs::path temporary = control / "config.import.tmp";
    platform::write_file(temporary, text, private_file);
    platform::replace(temporary, control / "config.json");
    return canonical;
}

}  // namespace quolt::store
