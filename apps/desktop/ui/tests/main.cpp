// The window's tests run on Qt's offscreen platform: no display, real widgets.
#include <gtest/gtest.h>

#include <QApplication>
#include <quolt/ui.hpp>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    quolt::ui::apply_theme(application);
    return RUN_ALL_TESTS();
}
