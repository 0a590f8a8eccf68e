/*
 * Asks the operator about a host key that is not known yet and, once it is accepted, appends it to
 * the known hosts file. A refusal throws before the file or its folder is touched.
 */
#include <fstream>

#include "quolt/errors.hpp"
#include "quolt/files.hpp"
#include "quolt/setup/host_key.hpp"

namespace quolt::setup {

namespace fs = std::filesystem;

namespace {

std::string_view trim_blanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Appends one line, starting a new line first when the file's last line has no line end, so that
// the line never joins the one before it.
void append_line(const fs::path& path, const std::string& line) {
    std::string text = line + "\n";
    {
        std::ifstream existing(path, std::ios::binary | std::ios::ate);
        // A missing file fails to open and an empty one has size 0; both skip the look at the last
        // byte, which would not exist.
        if (existing && existing.tellg() > 0) {
            existing.seekg(-1, std::ios::end);
            if (existing.get() != '\n') text.insert(0, "\n");
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
    // Closing flushes the buffer, so a full disk shows in the stream's state below; the destructor
    // would hide it.
    out.close();
    if (!out) throw OsError(path.string() + ": cannot append to the file");
}

}  // namespace

void ConfirmHostKey::missing_host_key(std::string_view host_name, const HostKey& key) {
    std::string answer = console_.confirm_host_key(
        host_name, "SHA256:" + fingerprint(key),
        "Check the fingerprint with your VPS console. Trust this key? type YES: ");
    if (trim_blanks(answer) != "YES") throw ssh::HostKeyRejected("SSH host key was not accepted");
    fs::path folder = known_hosts_.parent_path();
    // A bare file name has an empty parent path and needs no folder.
    if (!folder.empty() && !fs::is_directory(folder)) files::make_folder(folder, 0700);
    append_line(known_hosts_, std::string(host_name) + " " + key.type + " " + key.base64);
}

}  // namespace quolt::setup
