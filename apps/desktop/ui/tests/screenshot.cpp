// Draws the window with a few rows on a real X server (run under xvfb-run) and keeps the picture
// as a test artifact. Fails when the picture is not the window in the house colours.
// Usage: ui_screenshot <png file>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QWindow>
#include <cstdio>
#include <quolt/store.hpp>
#include <quolt/ui.hpp>

#include "desktop_fixture.hpp"
#include "rows.hpp"

namespace {

using namespace quolt::desktop_testing;

int fail(const char* what) {
    std::fprintf(stderr, "ui_screenshot: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: ui_screenshot <png file>");
    const std::filesystem::path output = argv[1];
    QApplication application(argc, argv);
    if (QGuiApplication::platformName() != "xcb") return fail("needs an X server (xvfb-run)");
    quolt::ui::apply_theme(application);

    TempDir temp;
    quolt::ui::Settings settings;
    settings.data_folder = temp.path() / "QuoltVPN";
    settings.state.net_folder = temp.path() / "net";
    std::filesystem::create_directories(settings.state.net_folder);
    const std::string home =
        quolt::store::save_profile(settings.data_folder, profile_text(1), "Дом");
    quolt::store::save_profile(settings.data_folder, profile_text(2, true), "Офис AmneziaWG");
    std::filesystem::create_directories(settings.state.net_folder / home);
    auto bundle = quolt::store::bundle_data(settings.data_folder, std::nullopt);
    const std::string uri = "vless://0f0e0d0c-0b0a-4908-8706-050403020100@vpn.example.com:443#p";
    bundle["profiles"].push_back(
        {{"id", quolt::ui::happ_id(uri)}, {"name", "Телефон"}, {"protocol", "happ"}, {"uri", uri}});
    quolt::store::apply_bundle(settings.data_folder, bundle);

    const auto interaction = quolt::ui::system_interaction();
    quolt::ui::App window(settings, *interaction);
    window.select(home);
    window.show();
    QElapsedTimer clock;
    clock.start();
    while (!(window.windowHandle() && window.windowHandle()->isExposed())) {
        if (clock.elapsed() > 15000) return fail("the window was never shown");
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // A few more rounds, so that everything has been painted once.
    for (int i = 0; i < 25; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }

    const QImage shot =
        window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    std::filesystem::create_directories(output.parent_path());
    if (!shot.save(QString::fromStdString(output.string()), "PNG")) return fail("cannot save");
    std::printf("ui_screenshot: %dx%d window saved to %s\n", shot.width(), shot.height(),
                output.c_str());

    if (shot.size() != QSize(880, 600)) return fail("the picture is not the window's size");
    long white = 0;
    long text = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            const QRgb pixel = shot.pixel(x, y);
            if (pixel == qRgb(255, 255, 255)) ++white;
            if (pixel == qRgb(0x14, 0x23, 0x48)) ++text;
        }
    }
    const long all = static_cast<long>(shot.width()) * shot.height();
    if (white * 2 < all) return fail("the background is not white");
    if (text < 500) return fail("no text in the house colour");
    return 0;
}
