/*
 * Implements the window's dialogs and outside calls with Qt and the desktop, and starts the
 * application. App knows only the Interaction interface, so these answers can be swapped for
 * others without changing it. The dialogs are modal and report a cancel as an empty optional or
 * false. run_window() creates the objects in the order they depend on each other and stays in the
 * event loop until the application quits.
 */
#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QUrl>
#include <quolt/process.hpp>
#include <quolt/tunnel.hpp>
#include <quolt/ui.hpp>

#include "qt_text.hpp"

namespace quolt::ui {

namespace {

class SystemInteraction final : public Interaction {
  public:
    std::optional<std::filesystem::path> open_file(QWidget* parent, const QString& title,
                                                   const QString& filters) override {
        const QString chosen = QFileDialog::getOpenFileName(parent, title, QString(), filters);
        if (chosen.isEmpty()) return std::nullopt;
        return to_path(chosen);
    }
    std::optional<std::filesystem::path> save_file(QWidget* parent, const QString& initial_name,
                                                   const QString& default_suffix,
                                                   const QString& filters) override {
        // Set up by hand for the sake of the default suffix: with "conf", a typed name "home"
        // comes back as "home.conf".
        QFileDialog dialog(parent);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setDefaultSuffix(default_suffix);
        if (!filters.isEmpty()) dialog.setNameFilter(filters);
        if (!initial_name.isEmpty()) dialog.selectFile(initial_name);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
            return std::nullopt;
        }
        return to_path(dialog.selectedFiles().front());
    }
    bool ask(QWidget* parent, const QString& title, const QString& text) override {
        // No is the default button, so pressing Enter without reading does not count as consent.
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    }
    std::optional<QString> prompt(QWidget* parent, const QString& title, const QString& label,
                                  bool masked) override {
        // Tells a cancelled prompt from one accepted with an empty line; both give an empty text.
        bool accepted = false;
        const QString text = QInputDialog::getText(
            parent, title, label, masked ? QLineEdit::Password : QLineEdit::Normal, QString(),
            &accepted);
        if (!accepted) return std::nullopt;
        return text;
    }
    void show_error(QWidget* parent, const QString& title, const QString& text) override {
        QMessageBox::critical(parent, title, text);
    }
    void start_program(const std::filesystem::path& program) override {
        const std::u8string name = program.u8string();
        process::Command command;
        // The path is passed as UTF-8 bytes whatever the platform's native path encoding. It forms
        // a single argument, so spaces in it do not split it.
        command.arguments = {std::string(name.begin(), name.end())};
        command.environment = tunnel::child_environment();
        command.output = process::Stream::none;
        // Let go at once: the window neither waits for the program nor reads its output.
        process::Child(command).detach();
    }
    void open_url(const QString& url) override { QDesktopServices::openUrl(QUrl(url)); }
};

}  // namespace

std::unique_ptr<Interaction> system_interaction() {
    return std::make_unique<SystemInteraction>();
}

int run_window(const launcher::Context& context) {
    // Qt keeps references to these for the application's whole life.
    static int argc = 1;
    static char name[] = "QuoltVPN";
    static char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    apply_theme(application);

    // Declared after the application and before the window. Destruction runs in reverse, so the
    // window goes first, while the interaction it refers to and the QApplication its widgets need
    // still exist.
    const auto interaction = system_interaction();
    Settings settings;
    settings.data_folder = context.data_folder;
    settings.resource_folder = context.resource_folder;
    settings.privileged.program_folder = context.executable.parent_path();
    App window(std::move(settings), *interaction);
    window.show();
    return application.exec();
}

}  // namespace quolt::ui
