#pragma once
// An Interaction that opens no dialog and asks nobody: every question is declined and nothing is
// shown. For programs that drive the window without a person at it.

#include <filesystem>
#include <optional>

#include <QString>
#include <QWidget>
#include <quolt/ui.hpp>

namespace quolt::ui_testing {

struct SilentInteraction : quolt::ui::Interaction {
    std::optional<std::filesystem::path> open_file(QWidget*, const QString&,
                                                   const QString&) override {
        return std::nullopt;
    }
    std::optional<std::filesystem::path> save_file(QWidget*, const QString&, const QString&,
                                                   const QString&) override {
        return std::nullopt;
    }
    bool ask(QWidget*, const QString&, const QString&) override { return false; }
    std::optional<QString> prompt(QWidget*, const QString&, const QString&, bool) override {
        return std::nullopt;
    }
    void show_error(QWidget*, const QString&, const QString&) override {}
    void start_program(const std::filesystem::path&) override {}
    void open_url(const QString&) override {}
};

}  // namespace quolt::ui_testing
