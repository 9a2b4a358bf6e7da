// GoogleTest entry for widget tests: a QApplication on the offscreen platform, Fusion, light.
#include "App/UI/Look.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    quorvel::ui::Look::setFixedBase(13);
    quorvel::ui::Look::setAppearance(quorvel::ui::Appearance::light);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
