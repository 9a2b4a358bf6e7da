// Quorvel --snapshot as a user runs it: the built program, no display, real drives.

#include "App/Model/Readiness.h"
#include "App/UI/DriveListView.h"
#include "App/UI/OnboardingView.h"
#include "App/UI/ReadinessView.h"
#include "App/UI/SettingsView.h"
#include "App/UI/Snapshot.h"
#include "App/UI/WelcomeView.h"
#include "Core/Volume.h"
#include "Platform/Backends.h"
#include "Shared/Subprocess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TextLines.h"

#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace quorvel::ui {
namespace {

using test::HeldProcess;
using test::lines;
using test::ScopedEnv;

std::vector<Drive> presentDrives() {
    return Drive::group(Volume::mounted(*backends::diskSession()));
}

// The fixed renders in their order, each with the width its view has (0: not fixed).
const std::vector<std::pair<std::string, int>>& fixedNames() {
    static const std::vector<std::pair<std::string, int>> names = {
        {"menu", DriveListView::fixedWidth},
        {"menu-full-access-off", DriveListView::fixedWidth},
        {"welcome", WelcomeView::columnWidth + 2 * WelcomeView::sidePadding},
        {"welcome-icon-hidden", WelcomeView::columnWidth + 2 * WelcomeView::sidePadding},
        {"onboarding", OnboardingView::width},
        {"settings-general", SettingsView::width},
        {"settings-drives", SettingsView::width},
        {"settings-apps", SettingsView::width},
    };
    return names;
}

QImage png(const std::string& path) {
    QImageReader reader(QString::fromStdString(path));
    EXPECT_EQ(reader.format(), "png") << path;
    return reader.read();
}

// Pixels that differ from the top-left one (the window background) within `area`.
int marked(const QImage& image, const QRect& area) {
    const QRgb background = image.pixel(0, 0);
    int count = 0;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            count += image.pixel(x, y) != background;
    return count;
}

class SnapshotProgram : public ::testing::Test {
protected:
    // The program as a user starts it: no display, no platform chosen, private settings.
    Subprocess::Result snapshot(std::vector<std::string> words) {
        const ScopedEnv platform("QT_QPA_PLATFORM", std::nullopt);
        const ScopedEnv display("DISPLAY", std::nullopt);
        const ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
        const ScopedEnv config("XDG_CONFIG_HOME", home_.path() + "/config");
        const ScopedEnv state("XDG_STATE_HOME", home_.path() + "/state");
        words.insert(words.begin(), "--snapshot");
        return Subprocess::runBlocking(test::binDir() + "/Quorvel", words, 180);
    }
    std::string out(const std::string& name) const { return out_ + "/" + name; }

    // Checks the two files of a render; the dark one follows the light one in `printed`.
    void expectPair(const std::vector<std::string>& printed, size_t at, const std::string& name,
                    int width) {
        SCOPED_TRACE(name);
        ASSERT_GT(printed.size(), at + 1);
        EXPECT_EQ(printed[at], out(name + "-light.png"));
        EXPECT_EQ(printed[at + 1], out(name + "-dark.png"));
        const QImage light = png(out(name + "-light.png"));
        const QImage dark = png(out(name + "-dark.png"));
        ASSERT_FALSE(light.isNull());
        ASSERT_FALSE(dark.isNull());
        if (width > 0) {
            EXPECT_EQ(light.width(), width);
        }
        EXPECT_GT(light.height(), 40);
        EXPECT_EQ(dark.size(), light.size());
        EXPECT_NE(light.pixel(0, 0), dark.pixel(0, 0));
        // Something is drawn on the background: a blank picture is no picture of the view.
        EXPECT_GT(marked(light, light.rect()), light.width());
        EXPECT_GT(marked(dark, dark.rect()), dark.width());
    }

    test::TempDir home_;
    test::TempDir dir_;
    std::string out_ = dir_.path() + "/shots";
};

TEST_F(SnapshotProgram, NoArgumentsPrintTheUsageAndEndWithTwo) {
    const auto r = snapshot({});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.stderr.find("usage: Quorvel --snapshot <out-dir> [<mount> …]\n"), std::string::npos)
        << r.stderr;
    EXPECT_EQ(r.stdout, "");
}

TEST_F(SnapshotProgram, OnlyAFolderRendersEveryViewLightThenDarkInOrder) {
    // An existing folder is reused and its files replaced.
    std::filesystem::create_directories(out_);
    std::ofstream(out("menu-light.png")) << "stale";

    const auto r = snapshot({out_});
    EXPECT_EQ(r.status, 0) << r.stderr;
    const auto printed = lines(r.stdout);
    ASSERT_EQ(printed.size(), 16u) << r.stdout;
    for (size_t i = 0; i < fixedNames().size(); ++i)
        expectPair(printed, 2 * i, fixedNames()[i].first, fixedNames()[i].second);
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(out_))
        ++files;
    EXPECT_EQ(files, 16u);

    // The menu's title ("Drives", above the first row) is drawn, not left as background.
    for (const char* appearance : {"light", "dark"}) {
        const QImage menu = png(out(std::string("menu-") + appearance + ".png"));
        EXPECT_GT(marked(menu, QRect(0, 0, menu.width() / 3, 28)), 20) << appearance;
    }
}

TEST_F(SnapshotProgram, HeldDriveAndAPathThatIsNotMounted) {
    QUORVEL_REQUIRE_ROOT();
    const std::string label = "qsnap " + std::to_string(::getpid()) + " x";
    auto loop = test::makeDrive({label});
    ASSERT_NE(loop, nullptr);
    auto reader = HeldProcess::holder({"--read", loop->makeFile("notes.txt"), "--name", "less"});
    ASSERT_NE(reader, nullptr);
    const std::string absent = "/media/qsnap-none-" + std::to_string(::getpid());

    // The mount path with a trailing slash is still that drive.
    const auto r = snapshot({out_, loop->mountPaths().front() + "/", absent});
    EXPECT_EQ(r.status, 0) << r.stderr;
    const auto printed = lines(r.stdout);
    ASSERT_EQ(printed.size(), 20u) << r.stdout;
    const std::string held = "readiness-qsnap-" + std::to_string(::getpid()) + "-x";
    expectPair(printed, 16, held, ReadinessView::width);
    expectPair(printed, 18, "readiness-qsnap-none-" + std::to_string(::getpid()),
               ReadinessView::width);
    // A drive with a holder shows a list: its window is taller than one with none.
    EXPECT_GT(
        png(out(held + "-light.png")).height(),
        png(out("readiness-qsnap-none-" + std::to_string(::getpid()) + "-light.png")).height());
}

TEST_F(SnapshotProgram, EachVolumeOfADriveGetsItsOwnPicture) {
    QUORVEL_REQUIRE_ROOT();
    const std::string id = std::to_string(::getpid());
    auto loop = test::makeDrive({"qsnapA" + id, "qsnapB" + id});
    ASSERT_NE(loop, nullptr);
    ASSERT_EQ(loop->mountPaths().size(), 2u);
    const std::string a = loop->mountPaths()[0], b = loop->mountPaths()[1];

    // The second volume, both, and one of them twice: four pictures, none written over.
    const auto r = snapshot({out_, b, a, b});
    EXPECT_EQ(r.status, 0) << r.stderr;
    const auto printed = lines(r.stdout);
    ASSERT_EQ(printed.size(), 22u) << r.stdout;
    expectPair(printed, 16, "readiness-qsnapB" + id, ReadinessView::width);
    expectPair(printed, 18, "readiness-qsnapA" + id, ReadinessView::width);
    expectPair(printed, 20, "readiness-qsnapB" + id + "-2", ReadinessView::width);
}

TEST(SnapshotReadiness, ARealScanFindsTheReaderAndNothingOnAnUnmountedPath) {
    QUORVEL_REQUIRE_ROOT();
    const std::string label = "qsnapr " + std::to_string(::getpid());
    auto loop = test::makeDrive({label});
    ASSERT_NE(loop, nullptr);
    auto reader = HeldProcess::holder({"--read", loop->makeFile("notes.txt"), "--name", "less"});
    ASSERT_NE(reader, nullptr);

    const Drive drive = Snapshot::driveFor(loop->mountPaths().front() + "/.", presentDrives());
    EXPECT_EQ(drive.mountPath(), loop->mountPaths().front());
    const auto held = Snapshot::readiness(drive);
    ASSERT_NE(held, nullptr);
    const auto& found = held->assessments();
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const Assessment& a) {
        return a.holder.process.pid == reader->pid();
    }));

    const std::string absent = "/media/qsnapr-none-" + std::to_string(::getpid());
    const auto none = Snapshot::readiness(Snapshot::driveFor(absent, presentDrives()));
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->assessments().empty());
    EXPECT_EQ(none->drive().name(), "qsnapr-none-" + std::to_string(::getpid()));
}

} // namespace
} // namespace quorvel::ui
