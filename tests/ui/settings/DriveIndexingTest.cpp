// The Drives tab against a real drive: a loop device mounted under /media, its indexing state
// read with the real quorvel-index (root).
#include "App/UI/DriveSettings.h"
#include "tests/ui/settings/SettingsTestSupport.h"

#include <QCheckBox>
#include <QPushButton>
#include <gmock/gmock.h>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace quorvel::ui;
using ::testing::Contains;

static ::testing::Environment* const home = ::testing::AddGlobalTestEnvironment(new PrivateHome);

TEST(DriveIndexing, ReadsTheRealStateOfAMountedDrive) {
    QUORVEL_REQUIRE_ROOT();
    PrivateHome::reset();
    const std::string label = "qset" + std::to_string(::getpid());
    auto drive = makeDrive({label});
    ASSERT_TRUE(drive);
    const std::string mount = drive->mountPaths().at(0);

    FakeHelper helper;              // full access off
    auto model = makeModel(helper); // the machine's real drives
    {
        DriveSettings tab(*model); // the real index tool, found beside this program
        tab.show();
        ASSERT_TRUE(spinUntil(15, [&] { return tab.indexing().count(mount) > 0; }));
        EXPECT_TRUE(tab.indexing().at(mount));
        ASSERT_TRUE(spinUntil(5, [&] { return visibleTexts(&tab).contains("Indexing on"); }));
        EXPECT_THAT(visibleTexts(&tab), Contains(QString::fromStdString(label)));
        bool listed = false;
        for (QCheckBox* box : tab.findChildren<QCheckBox*>("include"))
            listed |= box->accessibleName() == QString::fromStdString("Include “" + label + "”");
        EXPECT_TRUE(listed);
    }

    // Switched off on the drive itself: a new tab reads it, and without full access the
    // switch back is not offered.
    ASSERT_EQ(run({binDir() + "/quorvel-index", "-i", "off", mount}), 0);
    DriveSettings tab(*model);
    tab.show();
    ASSERT_TRUE(spinUntil(15, [&] { return tab.indexing().count(mount) > 0; }));
    EXPECT_FALSE(tab.indexing().at(mount));
    ASSERT_TRUE(spinUntil(5, [&] { return tab.findChild<QPushButton*>("turnOn") != nullptr; }));
    EXPECT_FALSE(tab.findChild<QPushButton*>("turnOn")->isEnabled());
}
