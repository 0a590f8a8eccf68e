// The desktop window for the browser test of "Настроить серверы": a window on Qt's offscreen
// platform whose browser is this program's standard output. It presses the button once, prints
// the address it was asked to open (or "error: <message>"), keeps the window running until its
// standard input ends, then closes the window and exits 0.
// Usage: desktop_launch_host <data folder>
#include <QApplication>
#include <QPushButton>
#include <cstdio>
#include <filesystem>
#include <quolt/ui.hpp>
#include <thread>

#include "silent_interaction.hpp"

namespace {

void print_line(const QString& text) {
    std::fputs((text.toStdString() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Opens nothing and asks nobody: the browser is the test that reads our output.
class PrintingInteraction final : public quolt::ui_testing::SilentInteraction {
  public:
    void show_error(QWidget*, const QString& title, const QString& text) override {
        print_line("error: " + title + ": " + text);
    }
    void open_url(const QString& url) override { print_line(url); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: desktop_launch_host <data folder>\n", stderr);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    PrintingInteraction interaction;
    quolt::ui::Settings settings;
    settings.data_folder = argv[1];
    settings.resource_folder = QUOLT_RESOURCES;
    {
        quolt::ui::App window(settings, interaction);
        window.widgets().setup_servers->click();
        // The end of our input is the test's word that the browser is done with the service.
        std::thread input([] {
            char buffer[256];
            while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
            }
            QMetaObject::invokeMethod(
                qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
        });
        application.exec();
        input.join();
    }
    return 0;
}
