#pragma once
// Between our UTF-8 texts and paths and Qt's strings.
#include <QString>
#include <filesystem>
#include <string>
#include <string_view>

namespace quolt::ui {

inline QString qt_text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline QString path_text(const std::filesystem::path& path) {
    return QString::fromStdU16String(path.u16string());
}

inline std::filesystem::path to_path(const QString& text) {
    return std::filesystem::path(text.toStdU16String());
}

}  // namespace quolt::ui
