// The screenshot mode's render, names and drive look-up on the offscreen platform.

#include "App/UI/Snapshot.h"

#include "App/Model/Readiness.h"
#include "App/UI/Look.h"
#include "App/UI/OnboardingView.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TextLines.h"
#include "tests/ui/support/ModelFixture.h"

#include <QApplication>
#include <QFile>
#include <QFontMetrics>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace quorvel::ui {
namespace {

using test::lines;

// A view of a fixed size with a word on it.
Snapshot::View fixedLabel(const QString& text, QSize size) {
    return [text, size] {
        auto label = std::make_unique<QLabel>(text);
        label->setFont(Look::font(TextStyle::headline));
        label->setFixedSize(size);
        return label;
    };
}

QImage png(const std::string& path) {
    QImageReader reader(QString::fromStdString(path));
    EXPECT_EQ(reader.format(), "png") << path;
    return reader.read();
}

class SnapshotRender : public ::testing::Test {
protected:
    std::string file(const std::string& name) { return dir_.path() + "/" + name; }
    test::TempDir dir_;
    std::ostringstream out_;
};

TEST_F(SnapshotRender, WritesLightThenDarkAtTheViewSizeTimesTheRatio) {
    for (const qreal ratio : {1.0, 2.0}) {
        SCOPED_TRACE(ratio);
        out_.str({});
        // An existing file is replaced.
        std::ofstream(file("box-light.png")) << "stale";

        ASSERT_TRUE(Snapshot::render(fixedLabel("Drives", {123, 45}),
                                     QString::fromStdString(dir_.path()), "box", out_, ratio));
        EXPECT_EQ(lines(out_.str()),
                  (std::vector<std::string>{file("box-light.png"), file("box-dark.png")}));

        const QImage light = png(file("box-light.png"));
        const QImage dark = png(file("box-dark.png"));
        EXPECT_EQ(light.size(), QSize(123, 45) * ratio);
        EXPECT_EQ(dark.size(), light.size());
        // Each on its appearance's window background.
        EXPECT_EQ(light.pixelColor(0, 0).rgb(),
                  Look::palette(Appearance::light).color(QPalette::Window).rgb());
        EXPECT_EQ(dark.pixelColor(0, 0).rgb(),
                  Look::palette(Appearance::dark).color(QPalette::Window).rgb());
    }
    // The caller's appearance is kept.
    EXPECT_EQ(Look::appearance(), Appearance::light);
}

TEST_F(SnapshotRender, TextIsDrawnIntoThePicture) {
    const QString folder = QString::fromStdString(dir_.path());
    ASSERT_TRUE(Snapshot::render(fixedLabel("Drives", {120, 30}), folder, "text", out_));
    ASSERT_TRUE(Snapshot::render(fixedLabel("", {120, 30}), folder, "blank", out_));
    for (const char* appearance : {"light", "dark"}) {
        SCOPED_TRACE(appearance);
        const QImage text = png(file(std::string("text-") + appearance + ".png"));
        const QImage blank = png(file(std::string("blank-") + appearance + ".png"));
        EXPECT_NE(text, blank);
    }
}

TEST_F(SnapshotRender, WrappedTextAtAFixedWidthGetsTheHeightItNeeds) {
    const QString text =
        QString("Quorvel finds what holds the drive and explains it. ").repeated(6);
    const Snapshot::View view = [text] {
        auto box = std::make_unique<QWidget>();
        box->setFixedWidth(200);
        auto* layout = new QVBoxLayout(box.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* label = new QLabel(text, box.get());
        label->setWordWrap(true);
        layout->addWidget(label);
        return box;
    };
    ASSERT_TRUE(Snapshot::render(view, QString::fromStdString(dir_.path()), "wrap", out_));
    const QImage image = png(file("wrap-light.png"));
    EXPECT_EQ(image.width(), 200);
    const QRect needed = QFontMetrics(QApplication::font())
                             .boundingRect(QRect(0, 0, 200, 100000), Qt::TextWordWrap, text);
    EXPECT_GE(image.height(), needed.height());
}

// A view whose steps scroll inside it is rendered at the height it asks for, as the live window
// is: no band of blank window below the last step.
TEST_F(SnapshotRender, OnboardingLeavesNoBlankBandBelowItsSteps) {
    test::ModelFixture fixture;
    ASSERT_TRUE(Snapshot::render([&] { return std::make_unique<OnboardingView>(fixture.model()); },
                                 QString::fromStdString(dir_.path()), "onboarding", out_));
    for (const char* file : {"onboarding-light.png", "onboarding-dark.png"}) {
        const QImage image = png(this->file(file));
        ASSERT_FALSE(image.isNull()) << file;
        const QRgb background = image.pixel(0, 0);
        int longest = 0, run = 0;
        for (int y = 0; y < image.height(); ++y) {
            bool blank = true;
            for (int x = 0; x < image.width() && blank; ++x)
                blank = image.pixel(x, y) == background;
            run = blank ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        // The margins are the widest blank rows a window of this size has.
        EXPECT_LE(longest, OnboardingView::inset + 4) << file;
    }
}

TEST_F(SnapshotRender, FailuresWriteAndPrintNothing) {
    // A file where the folder should be: nothing can be written below it.
    std::ofstream(file("taken")) << "x";
    EXPECT_FALSE(Snapshot::render(fixedLabel("Drives", {50, 20}),
                                  QString::fromStdString(file("taken")), "box", out_));
    // A view that could not be built.
    EXPECT_FALSE(Snapshot::render([] { return std::unique_ptr<QWidget>(); },
                                  QString::fromStdString(dir_.path()), "none", out_));
    EXPECT_EQ(out_.str(), "");
    EXPECT_FALSE(std::filesystem::exists(file("none-light.png")));
}

TEST(SnapshotRun, NoArgumentsPrintTheUsageAndEndWithTwo) {
    std::ostringstream out, err;
    EXPECT_EQ(Snapshot::run({}, out, err), 2);
    EXPECT_EQ(err.str(), "usage: Quorvel --snapshot <out-dir> [<mount> …]\n");
    EXPECT_EQ(out.str(), "");
}

TEST(SnapshotNames, ReadinessNameReplacesBlanks) {
    const std::pair<std::string, QString> cases[] = {
        {"Stick", "readiness-Stick"},
        {"My Stick", "readiness-My-Stick"},
        {" two  blanks ", "readiness--two--blanks-"},
        {"Fotos – Ü 2024.1", "readiness-Fotos-–-Ü-2024.1"},
        // A label must not send the file into another folder.
        {"../a/b", "readiness-..-a-b"},
        // Nor break the line that prints its path.
        {"two\nlines\ttab\x01", "readiness-two-lines-tab-"},
    };
    for (const auto& [volumeName, expected] : cases) {
        Volume v;
        v.name = volumeName;
        v.mountPath = "/media/x";
        EXPECT_EQ(Snapshot::readinessName(Drive("sdz", {v}), "/media/x"), expected) << volumeName;
    }
}

TEST(SnapshotNames, MountPathsAreComparedAsPaths) {
    const auto volume = [](std::string name, std::string path) {
        Volume v;
        v.name = std::move(name);
        v.mountPath = std::move(path);
        return v;
    };
    // Volumes are sorted by name, so the drive is named after Alpha.
    const Drive twoVolumes("sdb", {volume("Beta", "/media/Beta"), volume("Alpha", "/media/Alpha")});
    const Drive other("sdc", {volume("Gamma", "/run/media/me/Gamma")});
    const std::vector<Drive> drives{twoVolumes, other};

    const std::pair<std::string, std::string> found[] = {
        {"/media/Beta", "sdb"},        {"/media/Beta/", "sdb"},        {"/media/./Beta", "sdb"},
        {"/media/x/../Beta//", "sdb"}, {"/run/media/me/Gamma", "sdc"},
    };
    for (const auto& [argument, id] : found) {
        const Drive d = Snapshot::driveFor(argument, drives);
        EXPECT_EQ(d.id, id) << argument;
        // The picture is named after the volume asked for, so two volumes of one drive never
        // write the same file.
        EXPECT_EQ(Snapshot::readinessName(d, argument),
                  id == "sdb" ? "readiness-Beta" : "readiness-Gamma");
    }
    EXPECT_EQ(Snapshot::readinessName(drives.front(), "/media/Alpha"), "readiness-Alpha");

    // Not a present drive: one volume named after the path's last component.
    const std::pair<std::string, std::string> missing[] = {
        {"/media/Bet", "/media/Bet"},
        {"/media/Nope/", "/media/Nope"},
        {"/media/./My Stick", "/media/My Stick"},
    };
    for (const auto& [argument, path] : missing) {
        const Drive d = Snapshot::driveFor(argument, drives);
        EXPECT_EQ(d.id, path) << argument;
        ASSERT_EQ(d.volumes.size(), 1u);
        EXPECT_EQ(d.mountPath(), path);
        EXPECT_EQ(d.volumes.front().name, std::filesystem::path(path).filename().string());
        EXPECT_EQ(d.volumes.front().sizeBytes, 0);
        EXPECT_FALSE(d.volumes.front().bsdName);
        EXPECT_FALSE(d.isDiskImage());
    }
}

TEST(SnapshotNames, EqualNamesAreMadeUnique) {
    std::set<QString> taken;
    const std::pair<QString, QString> calls[] = {
        {"readiness-A", "readiness-A"},
        {"readiness-B", "readiness-B"},
        {"readiness-A", "readiness-A-2"},
        {"readiness-A", "readiness-A-3"},
        // A volume that is itself named like a made-up name takes the next free one.
        {"readiness-A-2", "readiness-A-2-2"},
    };
    for (const auto& [name, expected] : calls)
        EXPECT_EQ(Snapshot::uniqueName(name, taken), expected) << name.toStdString();
}

} // namespace
} // namespace quorvel::ui
