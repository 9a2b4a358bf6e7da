/*
 * Runs DriveListView against a real loop drive and a real AppModel. It waits for the drive's row,
 * clicks its eject button, then waits for the row to go. The test supplies only the preferences,
 * the log and the helper state, so listing and ejecting go through the model's own path.
 */
#include "App/Model/AppModel.h"
#include "App/UI/BorderlessButton.h"
#include "App/UI/DriveListView.h"
#include "App/UI/DriveRow.h"
#include "Core/Preferences.h"
#include "tests/support/TestSupport.h"

#include <QTest>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::ui;

namespace {

// The row of the drive mounted at `mountPath`, if the window shows one.
DriveRow* rowAt(const DriveListView& view, const std::string& mountPath) {
    // Any volume of a row's drive can match, so a drive with several volumes is found by any of
    // its mount paths. Returns nullptr while no row shows that path.
    for (DriveRow* row : view.rows())
        for (const auto& volume : row->drive().volumes)
            if (volume.mountPath == mountPath)
                return row;
    return nullptr;
}

TEST(DriveListViewLiveTest, ShowsARealDriveAndItsEjectButtonEjectsIt) {
    QUORVEL_REQUIRE_ROOT();
    // The process id in the label keeps the drive of one run apart from drives left by another.
    auto loop = test::makeDrive({"QT-LOOK-" + std::to_string(getpid())});
    ASSERT_TRUE(loop);
    const std::string mountPath = loop->mountPaths().front();

    test::TempDir settings;
    auto preferences = std::make_shared<Preferences>(std::filesystem::path(settings.path()));
    AppModel::Services services;
    services.preferences = preferences;
    services.log = [](const std::string&) {};
    // With the helper unavailable, the eject goes ahead without full access.
    services.helper.state = [] { return HelperConnection::State::unavailable; };
    AppModel model(false, std::move(services));
    DriveListView view(model, {}, {}, preferences.get());
    view.show();

    // The model finds the drive on its own, so the test polls for up to 10 seconds rather than
    // expecting the row at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowAt(view, mountPath) != nullptr; }, 10000))
        << "the live list shows the drive";
    DriveRow* row = rowAt(view, mountPath);
    EXPECT_EQ(row->ejectButton()->accessibleName(),
              QString::fromStdString("Eject " + row->drive().name()));
    row->ejectButton()->click();

    // Ejecting a real drive can take much longer than listing one, hence the 30-second wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return rowAt(view, mountPath) == nullptr; }, 30000))
        << "its row goes away once it is ejected";
    EXPECT_FALSE(loop->isMounted());
    // After the eject, the drive must be unmounted and no drive may still be marked busy.
    EXPECT_TRUE(model.busy().empty());
}

} // namespace
