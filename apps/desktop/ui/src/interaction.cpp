#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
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
    void show_error(QWidget* parent, const QString& title, const QString& text) override {
        QMessageBox::critical(parent, title, text);
    }
    void start_program(const std::filesystem::path& program) override {
        const std::u8string name = program.u8string();
        process::Command command;
        command.arguments = {std::string(name.begin(), name.end())};
        command.environment = tunnel::child_environment();
        command.output = process::Stream::none;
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

    const auto interaction = system_interaction();
    Settings settings;
    settings.data_folder = context.data_folder;
    settings.privileged.program_folder = context.executable.parent_path();
    App window(std::move(settings), *interaction);
    window.show();
    return application.exec();
}

}  // namespace quolt::ui
