// The details window over the real app model: a real loop drive held by real processes.

#include "App/Model/AppModel.h"
#include "App/Model/Readiness.h"
#include "App/UI/ReadinessPanel.h"
#include "App/UI/ReadinessView.h"
#include "Core/VolumeMonitor.h"
#include "tests/support/TestSupport.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

namespace quorvel::ui {
namespace {

using test::HeldProcess;

class DetailsOnADrive : public ::testing::Test {
protected:
    // Each test needs root, a loop drive mounted with a label unique to this process, and a fresh
    // AppModel. Its preferences live in the fixture's temporary folder and its log lines are
    // collected under a mutex. The presenter is a ReadinessPanel, which panel() relies on when it
    // casts.
    void SetUp() override {
        QUORVEL_REQUIRE_ROOT();
        label_ = "qdet" + std::to_string(::getpid());
        loop_ = test::makeDrive({label_});
        ASSERT_NE(loop_, nullptr);

        AppModel::Services services;
        services.preferences = std::make_shared<Preferences>(dir_.path());
        services.log = [this](const std::string& line) {
            std::lock_guard lock(logMutex_);
            log_.push_back(line);
        };
        services.presenter = [](AppModel& model) -> std::unique_ptr<DetailsPresenter> {
            return std::make_unique<ReadinessPanel>(model);
        };
        model_ = std::make_unique<AppModel>(false, std::move(services));
    }

    void TearDown() override {
        model_.reset();
        // Runs events still queued once the model is gone, so none reach the next test.
        QCoreApplication::processEvents();
    }

    // The drive of the loop device as the model lists it.
    std::optional<Drive> listed() {
        // Assumes the drive has at least one mount path; the first one is matched.
        const auto mount = loop_->mountPaths().front();
        std::optional<Drive> found;
        (void)QTest::qWaitFor(
            [&] {
                // The monitor is refreshed on each poll because it may not yet have seen the
                // mount; on a 10 s timeout the result is empty.
                model_->monitor().refresh();
                for (const auto& d : Drive::group(model_->monitor().volumes()))
                    if (d.mountPath() == mount)
                        found = d;
                return found.has_value();
            },
            10000);
        return found;
    }

    // Ejects the drive from the model and waits for the details window to explain it.
    std::shared_ptr<Readiness> explain() {
        const auto d = listed();
        // EXPECT rather than ASSERT because ASSERT cannot return a value from this function;
        // callers assert on the nullptr instead.
        EXPECT_TRUE(d) << "the model does not list " << loop_->mountPaths().front();
        if (!d)
            return nullptr;
        model_->eject(*d);
        EXPECT_TRUE(QTest::qWaitFor([&] { return model_->readiness() != nullptr; }, 60000));
        return model_->readiness();
    }

    ReadinessPanel& panel() { return *static_cast<ReadinessPanel*>(model_->panel()); }
    QPushButton* primary() { return panel().view()->findChild<QPushButton*>("primary"); }
    // The window shows a detail line naming this process.
    bool showsProcess(pid_t pid) {
        // The trailing space keeps PID 12 from matching a line for PID 123.
        const QString mark = "PID " + QString::number(pid) + " ";
        for (auto* label : panel().view()->findChildren<QLabel*>())
            if (label->text().startsWith(mark))
                return true;
        return false;
    }

    std::string label_;
    test::TempDir dir_;
    std::unique_ptr<test::LoopDrive> loop_;
    std::unique_ptr<AppModel> model_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

TEST_F(DetailsOnADrive, ReturnClosesTheReaderAndTheDriveIsGone) {
    // The holder keeps a file on the drive open for reading under the name "less", so the eject
    // needs the reader closed.
    auto reader = HeldProcess::holder({"--read", loop_->makeFile("notes.txt"), "--name", "less"});
    ASSERT_NE(reader, nullptr);

    auto r = explain();
    ASSERT_NE(r, nullptr);
    ASSERT_NE(panel().window(), nullptr);
    EXPECT_TRUE(panel().window()->isVisible());
    EXPECT_TRUE(showsProcess(reader->pid()));
    // In Qt button text, && shows a single ampersand.
    EXPECT_EQ(primary()->text(), "Close the Safe One && Eject");
    ASSERT_TRUE(primary()->isEnabled());

    panel().window()->activateWindow();
    QTest::keyClick(panel().window(), Qt::Key_Return);
    // The model works while the event loop runs.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !reader->alive(); }, 30000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !loop_->isMounted(); }, 60000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return model_->readiness() == nullptr; }, 30000));
    EXPECT_FALSE(panel().window()->isVisible());
}

TEST_F(DetailsOnADrive, AWriterIsWaitedForAndLeftAlone) {
    const std::string file = loop_->makeFile("copy.bin", 0);
    auto writer = HeldProcess::holder({"--write", file, "--name", "qdetwriter"});
    ASSERT_NE(writer, nullptr);

    auto r = explain();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(showsProcess(writer->pid()));
    // A writer is only waited for, so the primary button is disabled and names it.
    EXPECT_EQ(primary()->text(), "Waiting for qdetwriter");
    EXPECT_FALSE(primary()->isEnabled());

    panel().window()->activateWindow();
    QTest::keyClick(panel().window(), Qt::Key_Return);
    // The pause gives a wrongly accepted Return time to act; afterwards nothing has moved: still
    // in review, writer alive, drive mounted, same readiness.
    QTest::qWait(1500);
    EXPECT_TRUE(r->phase().isReview());
    EXPECT_TRUE(writer->alive());
    EXPECT_TRUE(loop_->isMounted());
    EXPECT_EQ(model_->readiness(), r);
    // Ends the writer so the drive is no longer held at teardown.
    writer->kill();
}

} // namespace
} // namespace quorvel::ui
