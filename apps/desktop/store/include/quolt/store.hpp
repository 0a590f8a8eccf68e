#pragma once
// The desktop's local store in its data folder: one file per tunnel profile (`<profile id>.conf`,
// the canonical text), the labels in `labels.json`, the manifest `bundle.json` (Happ entries and
// the last applied bundle) and the control service's `control/config.json`. Nothing is kept in
// memory: every operation opens the store and reads its files afresh. Failures are quolt errors:
// ValidationError or MissingField for refused input, OsError with the system's message otherwise.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quolt/json.hpp>

namespace quolt::store {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t max_label_length = 64;  // code points

// Opens the store: creates the data folder with its missing parents (the folder itself 0700) and,
// except on Windows, sets its mode to 0700 again on every call.
void storage(const std::filesystem::path& folder);

// Validates a profile text and stores its canonical text as `<profile id>.conf`, and the label
// (cut to 64 code points) in `labels.json`. Returns the profile id.
std::string save_profile(const std::filesystem::path& folder, std::string_view text,
                         std::string_view label);

// The manifest `bundle.json` read strictly (no byte-order mark, the whole bundle validated), or
// the empty bundle while there is none.
Json manifest(const std::filesystem::path& folder);

// The current bundle built from the store: the manifest's Happ entries, then every profile file in
// file-name order; the deployments of `control/config.json`, or of the manifest while that file
// does not exist; `active` set to `selected` when given. Strict: any bad file fails the whole call.
Json bundle_data(const std::filesystem::path& folder, std::optional<std::string> selected);

// Validates a bundle and writes it into the store: its tunnel profiles as profile files, the whole
// canonical bundle as `bundle.json` and `control/config.json`. Returns the canonical bundle.
Json apply_bundle(const std::filesystem::path& folder, const Json& bundle);

// The profile files (`quolt*.conf`; letter case ignored on Windows), in ascending file-name order.
std::vector<std::filesystem::path> profile_files(const std::filesystem::path& folder);

// The labels of `labels.json` (profile id -> label), empty when the file does not exist.
Json labels(const std::filesystem::path& folder);

// Reads a profile file as UTF-8, without one leading byte-order mark.
std::string read_profile_file(const std::filesystem::path& file);

}  // namespace quolt::store
