// GoogleTest entry for widget tests: a QApplication on the offscreen platform, Fusion, light.
#include "App/Model/AppModel.h"
#include "App/UI/Look.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int code = 0;
    {
        QApplication app(argc, argv);
        quorvel::ui::Look::setFixedBase(13);
        quorvel::ui::Look::setAppearance(quorvel::ui::Appearance::light);
        testing::InitGoogleTest(&argc, argv);
        code = RUN_ALL_TESTS();
    }
    // As the app leaves: a volume read a model left running may still use what static
    // destructors would free.
    if (quorvel::AppModel::leftWorkBehind()) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
