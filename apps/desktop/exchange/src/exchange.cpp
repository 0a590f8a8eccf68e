// Bundles and profiles written to and read from files the owner chooses.
#include <quolt/configuration.hpp>
#include <quolt/exchange.hpp>
#include <quolt/files.hpp>
#include <quolt/profiles.hpp>
#include <quolt/store.hpp>
#include <quolt/utf8.hpp>

namespace quolt::exchange {

namespace fs = std::filesystem;

namespace {

constexpr unsigned private_file = 0600;

std::string without_byte_order_mark(std::string text) {
    if (text.starts_with(utf8::byte_order_mark)) text.erase(0, utf8::byte_order_mark.size());
    return text;
}

// Exports hold private keys: the file is private even when it existed, and it is replaced in one
// step, so a failed export never leaves half a file where the owner's old one was.
void write_private(const fs::path& destination, std::string_view text) {
    files::write_atomic(destination, text, private_file, files::Durability::sync,
                        files::ExistingMode::replace);
}

}  // namespace

Json import_bundle(const fs::path& data_folder, const fs::path& file) {
    // One byte beyond the limit is enough for the size check to refuse the file.
    const std::size_t bound = configuration::max_bundle_bytes + utf8::byte_order_mark.size() + 1;
    const std::string text = without_byte_order_mark(files::read(file, bound));
    const Json bundle = configuration::loads(text, profiles::validate_fields);
    return store::apply_bundle(data_folder, bundle);
}

void export_bundle(const fs::path& data_folder, const std::optional<std::string>& selected,
                   const fs::path& destination) {
    const Json bundle = store::bundle_data(data_folder, selected);
    write_private(destination, json::indented(bundle, json::NonAscii::keep, files::text_line_end));
}

std::string exportable_profile(const fs::path& profile_file) {
    return profiles::validate(store::read_profile_file(profile_file)).canonical_text;
}

void export_profile(std::string_view canonical_text, const fs::path& destination) {
    std::string text;
    text.reserve(canonical_text.size() + canonical_text.size() / 16);
    for (const char c : canonical_text) {
        if (c == '\n') {
            text += files::text_line_end;
        } else {
            text += c;
        }
    }
    write_private(destination, text);
}

}  // namespace quolt::exchange
