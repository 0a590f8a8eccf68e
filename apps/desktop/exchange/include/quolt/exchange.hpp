#pragma once
// Configuration entering and leaving the desktop's store: bundle import and export, the export of
// one profile, the download of a device's profile from the device panel, and the launch page that
// hands the owner token to the browser. No Qt: the window calls these from its handlers.
// Failures are quolt errors whose message is meant for the owner.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <quolt/json.hpp>

namespace quolt::exchange {

using Json = nlohmann::ordered_json;

// Reads a bundle file (no more than the format's limit, a byte-order mark and one byte beyond, so
// that an endless or huge file is refused without being read whole), validates it and applies it
// to the store of `data_folder`. Returns the canonical bundle.
Json import_bundle(const std::filesystem::path& data_folder, const std::filesystem::path& file);

// Writes the store's current bundle, `selected` as its `active`, to `destination`: indented JSON,
// the system's line ends. The bundle is built whole first; the file is then replaced in one step
// and gets mode 0600 even when it existed, since it holds private keys.
void export_bundle(const std::filesystem::path& data_folder,
                   const std::optional<std::string>& selected,
                   const std::filesystem::path& destination);

// The canonical text of a stored profile file, validated; read before the owner is asked anything.
std::string exportable_profile(const std::filesystem::path& profile_file);
// Writes a canonical profile text with the system's line ends, replacing `destination` in one step
// with mode 0600.
void export_profile(std::string_view canonical_text, const std::filesystem::path& destination);

// The message for a panel address that would send the token in the clear or to someone else.
inline constexpr std::string_view address_refused =
    "Используйте HTTPS или локальное SSH-подключение.";

// Checks a panel address as the owner typed it (blanks around it ignored) and returns it trimmed:
// https, or http to localhost, 127.0.0.1 or [::1]; no user part, query or fragment. Anything else
// fails with `address_refused`.
std::string check_panel_address(std::string_view address);
// A panel token goes into a request header: control characters are refused.
void check_panel_token(std::string_view token);
// The profile's address on the panel: `address` without its trailing slashes, then
// `/api/profile/<device name percent-encoded>/conf`.
std::string panel_url(std::string_view address, std::string_view device);

struct PanelRequest {
    std::string address;  // as check_panel_address returned it
    std::string token;
    std::string device;
    // Trust this CA instead of the system's (tests); the program uses the system's roots.
    std::optional<std::filesystem::path> ca_file;
};

// Downloads the device's profile text (UTF-8 without a leading byte-order mark; not yet
// validated). Safe on any thread: it touches no file. A reply longer than a profile may be fails
// with "Слишком большой профиль".
std::string download(const PanelRequest& request);

// Writes the page that sends the browser on to the control service with the owner token in the
// address's fragment: `<data folder>/launch/control.html`, mode 0600 in a 0700 folder, replaced
// on each call. The token thus never appears on a command line. Returns the page's path.
std::filesystem::path write_launch_page(const std::filesystem::path& data_folder,
                                        std::uint16_t port, std::string_view token);
// Removes the launch page, if there is one.
void remove_launch_page(const std::filesystem::path& data_folder);

}  // namespace quolt::exchange
