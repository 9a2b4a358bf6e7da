// The details window on the offscreen platform, against an app model over fakes.

#include "App/UI/ReadinessView.h"

#include "App/Model/AppModel.h"
#include "App/Model/QtMainExecutor.h"
#include "App/Model/Readiness.h"
#include "App/UI/Check.h"
#include "App/UI/HolderRow.h"
#include "App/UI/ReadinessPanel.h"
#include "App/UI/Sheet.h"
#include "Core/ProcessControlling.h"
#include "Core/VolumeMonitor.h"
#include "tests/support/EventLoop.h"
#include "tests/support/FakeDiskSession.h"
#include "tests/support/TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace quorvel::ui {
namespace {

using State = AppModel::HelperState;

// Builds a Volume mounted at "/media/<name>" on the given disk. For example, volume("A", "sdx")
// gives mountPath "/media/A", physicalDiskBSDName "sdx" and format "ext4".
Volume volume(const std::string& name, const std::string& disk, std::string format = "ext4") {
    Volume v;
    v.name = name;
    v.mountPath = "/media/" + name;
    v.physicalDiskBSDName = disk;
    v.format = std::move(format);
    return v;
}

// Puts one volume per name on the same disk, all with the same format. The disk name becomes the
// Drive's id, which is what GatedEjector records and what the tests compare, such as "sdx" or
// "sdy".
Drive drive(std::vector<std::string> names, std::string disk = "sdx", std::string format = "ext4") {
    std::vector<Volume> volumes;
    for (const auto& name : names)
        volumes.push_back(volume(name, disk, format));
    return Drive(disk, volumes);
}

// Defaults describe a safe holder owned by the user in row "pager". So {10, "less"} and {11,
// "less"} land in one row, as the window test that counts three rows for four holders relies on.
struct HolderSpec {
    int pid;
    std::string name;
    HolderCategory category = HolderCategory::safe;
    std::string rowID = "pager";
    bool owned = true;
    // An empty title makes assessment() derive one from the name.
    std::string title = "";
};

// Turns one spec into the Assessment the model would produce. For example, {10, "less"} gives pid
// 10, title "less has a file open", sentence "less is using the drive." and action term.
Assessment assessment(const HolderSpec& s) {
    Assessment a;
    a.holder.process = LsofProcess(s.pid, s.name, 1000);
    a.holder.details.pid = s.pid;
    a.holder.details.name = s.name;
    a.rowID = s.rowID;
    a.category = s.category;
    a.title = s.title.empty() ? s.name + " has a file open" : s.title;
    a.sentence = s.name + " is using the drive.";
    // Only a block holder waits. Every other category gets term, so it counts as closable.
    a.action = s.category == HolderCategory::block ? HolderAction::wait : HolderAction::term;
    a.isOwnedByUser = s.owned;
    return a;
}

// Keeps the specs' order, one assessment per spec.
std::vector<Assessment> assessments(const std::vector<HolderSpec>& specs) {
    std::vector<Assessment> out;
    for (const auto& s : specs)
        out.push_back(assessment(s));
    return out;
}

// An ejector that records each call and, while held, keeps the caller waiting.
class GatedEjector final : public Ejecting {
public:
    // The call is recorded before waiting, so a test can see it while the model is still working.
    // Tests call release() from their own thread while this waits, so it has to run on another
    // thread. result_ is read after the wait, so an answer given while a call is held still
    // applies to it.
    EjectResult eject(const Drive& d, bool force) override {
        std::unique_lock lock(mutex_);
        calls_.push_back({d.id, force});
        // The predicate form returns at once if release() came first and ignores spurious wakeups.
        changed_.wait(lock, [&] { return !held_; });
        return result_;
    }
    // Only calls that reach the wait afterwards are held, so tests call this before triggering an
    // eject.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        // Notifying after the lock is dropped lets the woken eject take the mutex straight away.
        changed_.notify_all();
    }
    void answer(EjectResult result) {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
    }
    // Returns a copy under the lock, so the test can read it while an eject thread appends.
    std::vector<std::pair<std::string, bool>> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    // Until answer() is called, every eject reports the drive as still busy.
    EjectResult result_ = EjectResult::busy();
    std::vector<std::pair<std::string, bool>> calls_;
};

// Acts on no real process: everything asked to close is already gone.
class GoneProcesses final : public ProcessControlling {
public:
    // Every process counts as already gone and every request succeeds, so closing steps finish at
    // once.
    bool isAlive(const ProcessDetails&) const override { return false; }
    bool signal(const ProcessDetails&, int32_t) const override { return true; }
    bool quitApp(const ProcessDetails&) const override { return true; }
    bool stopWexelServer(const ProcessDetails&) const override { return true; }
};

// Resources of a local, removable, ejectable, non-root volume. The fake session needs these so the
// monitor lists the volume as one that can be ejected.
VolumeResources ejectable(const std::string& name) {
    VolumeResources r;
    r.name = name;
    r.isInternal = false;
    r.isEjectable = true;
    r.isRemovable = true;
    r.isLocal = true;
    r.isRootFileSystem = false;
    return r;
}

// Builds a real AppModel over fakes. Scanning finds nothing, classifying returns rescanned_,
// ejects go through the gated ejector, and the helper state is read from helperState_. The details
// presenter is a ReadinessPanel.
class DetailsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = std::make_shared<FakeDiskSession>();
        executor_ = std::make_shared<QtMainExecutor>();
        AppModel::Services services;
        services.monitor = VolumeMonitor::create(session_, executor_);
        services.ejector = ejector_;
        services.scan = [](const std::vector<std::string>&, std::optional<int32_t>) {
            return HolderScanner::Result{};
        };
        // Ignores its inputs and returns whatever rescanned_ holds when called. That is empty
        // unless a test fills it, so a re-scan finds no holders.
        services.classify = [this](const std::vector<std::string>&, const HolderScanner::Result&) {
            return rescanned_;
        };
        services.control = [](const std::vector<std::string>&) {
            return std::make_shared<const GoneProcesses>();
        };
        // No ancestors and a sleep that returns at once, so nothing in the model waits on real
        // time here.
        services.ancestry = [](int32_t) { return std::set<int32_t>{}; };
        services.resolverSleep = [](double) {};
        services.log = [](const std::string&) {};
        services.preferences = std::make_shared<Preferences>(dir_.path());
        // Read each time it is asked, so changing helperState_ changes what the model sees.
        // registerHelper reports the current state with no error.
        services.helper.state = [this] { return helperState_; };
        services.helper.registerHelper = [this](bool) {
            return std::pair<State, std::optional<std::string>>(helperState_, std::nullopt);
        };
        services.helper.setSpotlight = [](bool, const std::string&) {
            return std::pair<bool, std::string>(true, "");
        };
        services.isAlive = [](int32_t) { return false; };
        // The model creates its details panel through this, which is what makes the static_cast in
        // panel() valid.
        services.presenter = [](AppModel& model) -> std::unique_ptr<DetailsPresenter> {
            return std::make_unique<ReadinessPanel>(model);
        };
        model_ = std::make_unique<AppModel>(false, std::move(services));
    }

    void TearDown() override {
        // Releasing first lets an eject still held by the gate return, so the readiness can get
        // back to review before the model is destroyed. Otherwise waitForReview would spin until
        // its limit.
        ejector_->release();
        if (auto r = model_->readiness())
            waitForReview(*r);
        // The model goes before the remaining events are handled, so events it posted are drained
        // here rather than in the next test.
        model_.reset();
        QCoreApplication::processEvents();
    }

    // Shows `readiness` in the details window as the model does after explaining a drive.
    std::shared_ptr<Readiness> present(Drive d, std::vector<Assessment> list,
                                       bool sawEverything = true) {
        // Setting the readiness before showing means the first show already has content.
        // processEvents then applies the resulting updates before the test checks widgets. Calling
        // it again replaces the readiness in the same window.
        auto r = std::make_shared<Readiness>(std::move(d), std::move(list), sawEverything);
        model_->setReadiness(r);
        model_->panel()->show();
        QCoreApplication::processEvents();
        return r;
    }

    ReadinessPanel& panel() { return *static_cast<ReadinessPanel*>(model_->panel()); }
    ReadinessView& view() { return *panel().view(); }
    // Searches by object name anywhere under the view and returns nullptr when there is no such
    // child.
    template <class T> T* child(const char* name) { return view().findChild<T*>(name); }
    QString text(const char* label) { return child<QLabel>(label)->text(); }
    QPushButton* primary() { return child<QPushButton>("primary"); }
    QPushButton* cancel() { return child<QPushButton>("cancel"); }
    // A separator appears as "-". For example, after a failed attempt with nothing writing the
    // menu reads {"Check Again", "-", "Force Eject…"}.
    QStringList moreEntries() {
        QStringList entries;
        for (auto* action : child<QToolButton>("more")->menu()->actions())
            entries << (action->isSeparator() ? "-" : action->text());
        return entries;
    }
    // isVisibleTo(view) judges the widget's own visibility chain, not whether the window is on
    // screen. A null widget counts as not shown.
    bool shows(QWidget* w) { return w && w->isVisibleTo(&view()); }

    static bool waitForReview(Readiness& r) {
        // Spins the event loop until the phase is review, returning false if the limit given to
        // spinUntil passes first.
        return test::spinUntil(5, [&] { return r.phase().isReview(); });
    }
    // Runs the event loop until the operation a control started has set its phase.
    static std::string workingText(Readiness& r) {
        // A failed wait is reported but the test continues, and then gets whatever phase text
        // there is.
        EXPECT_TRUE(test::spinUntil(2, [&] { return r.phase().isWorking(); }));
        return r.phase().text();
    }

    test::TempDir dir_;
    std::shared_ptr<FakeDiskSession> session_;
    std::shared_ptr<QtMainExecutor> executor_;
    // Created when the member is initialised, before SetUp, so SetUp can hand it to the services.
    std::shared_ptr<GatedEjector> ejector_ = std::make_shared<GatedEjector>();
    std::vector<Assessment> rescanned_;
    // Off by default, which is the state in which the full-access hint can appear.
    State helperState_ = State::off;
    std::unique_ptr<AppModel> model_;
};

// The title quotes every volume, joined with "and" for two and with commas and ", and" for three.
// The subtitle counts holders, not rows: case four has three holders in two rows and reads "3
// programs". A block holder replaces the count with the writer's name.
TEST(ReadinessTexts, TitleAndSubtitleFollowVolumesAndHolders) {
    struct Case {
        std::vector<std::string> volumes;
        std::vector<HolderSpec> holders;
        QString title, subtitle;
    };
    const std::vector<Case> cases = {
        {{"Photos"},
         {},
         "“Photos” is still in use",
         "The system says it's busy, but nothing visible is holding it."},
        {{"A", "B"},
         {},
         "“A” and “B” are still in use",
         "The system says they're busy, but nothing visible is holding them."},
        {{"A", "B", "C"},
         {{10, "less"}},
         "“A”, “B”, and “C” are still in use",
         "One program has something open on them. Here's what it is."},
        {{"Photos"},
         {{10, "less"}, {11, "less"}, {12, "vim", HolderCategory::ask, "editor"}},
         "“Photos” is still in use",
         "3 programs have something open on it. Here's what they are."},
        // A writer is named whatever else holds the drive.
        {{"Photos"},
         {{10, "less"}, {11, "rsync", HolderCategory::block, "writing"}},
         "“Photos” is still in use",
         "rsync is saving to it. Quorvel is waiting for it to finish, and won't close anything "
         "while it's saving."},
    };
    for (const auto& c : cases) {
        Readiness r(drive(c.volumes), assessments(c.holders), true);
        EXPECT_EQ(ReadinessView::title(r), c.title);
        EXPECT_EQ(ReadinessView::subtitle(r), c.subtitle);
    }
}

// The ExFAT sentence is added only when some volume's format is "ExFAT". The ext4 drive gets the
// plain text.
TEST(ReadinessTexts, ForceMessageWarnsAboutExFatOnly) {
    const QString plain = "Nothing is writing to it right now, so the risk is low. Programs still "
                          "using it may lose what they have open from the drive. Only do this if "
                          "you can't close them.";
    EXPECT_EQ(ReadinessView::forceMessage(Readiness(drive({"A"}, "sdx", "ext4"), {}, true)), plain);

    // One ExFAT volume among others is enough.
    std::vector<Volume> mixed = {volume("A", "sdx", "ext4"), volume("B", "sdx", "ExFAT")};
    EXPECT_EQ(ReadinessView::forceMessage(Readiness(Drive("sdx", mixed), {}, true)),
              "Nothing is writing to it right now, so the risk is low. Programs still using "
              "it may lose what they have open from the drive. ExFAT drives are the least "
              "forgiving if something does write at that moment. Only do this if you can't close "
              "them.");
}

// The four holders make three rows because both pagers share row "pager". The wait holder is
// counted as the one system helper. The primary button counts the two safe holders, and "&&" is
// Qt's escape for a literal ampersand in button text.
TEST_F(DetailsWindow, ShowsTheDriveItsHoldersAndTheDefaultAction) {
    auto r = present(drive({"A", "B"}),
                     assessments({{10, "less"},
                                  {11, "less"},
                                  {12, "vim", HolderCategory::ask, "editor"},
                                  {13, "tracker", HolderCategory::wait, "spotlight"}}));
    EXPECT_EQ(text("title"), "“A” and “B” are still in use");
    EXPECT_EQ(text("subtitle"), "4 programs have something open on them. Here's what they are.");
    EXPECT_EQ(text("helpers"), "1 system helper");
    EXPECT_EQ(view().findChildren<HolderRow*>().size(), 3); // the two pagers share a row
    EXPECT_TRUE(shows(child<QScrollArea>("holders")));
    EXPECT_FALSE(shows(child<QWidget>("note")));
    EXPECT_FALSE(shows(child<QWidget>("hint"))); // the scan saw everything
    EXPECT_EQ(primary()->text(), "Close 2 Safe Ones && Eject");
    EXPECT_TRUE(primary()->isEnabled());
    EXPECT_TRUE(cancel()->isEnabled());
    EXPECT_EQ(moreEntries(), QStringList{"Check Again"}); // no failed attempt yet

    // Ticking the ask group changes the button at once; a note appears when the model sets one.
    r->insertChosen(r->groups()[1].id);
    r->setNote("It's still in use. Here's what's holding it now.");
    QCoreApplication::processEvents();
    EXPECT_EQ(primary()->text(), "Close 3 && Eject");
    EXPECT_TRUE(shows(child<QWidget>("note")));
    EXPECT_EQ(text("noteText"), "It's still in use. Here's what's holding it now.");
}

TEST_F(DetailsWindow, AWriterHoldsEverythingBack) {
    auto r = present(drive({"A"}),
                     assessments({{10, "less"}, {11, "rsync", HolderCategory::block, "writing"}}));
    // Marking an attempt is what would normally add Force Eject to the menu, as the force test
    // shows. Here the writer keeps it out.
    r->setAttempted(true);
    QCoreApplication::processEvents();
    EXPECT_EQ(primary()->text(), "Waiting for rsync");
    EXPECT_FALSE(primary()->isEnabled());
    EXPECT_EQ(moreEntries(), QStringList{"Check Again"}); // no force while something writes
    const auto checks = view().findChildren<QWidget*>("writingCheck");
    ASSERT_EQ(checks.size(), 1);
    EXPECT_EQ(checks[0]->property("ok").toBool(), false);
    // The checklist's first line is always ticked: the line under it warns of the writer.
    auto* pending = child<Check>("pendingCheck");
    ASSERT_NE(pending, nullptr);
    EXPECT_TRUE(pending->ok());
    EXPECT_EQ(pending->text(), "Pending writes saved");

    // Return does nothing either.
    QTest::keyClick(panel().window(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_TRUE(r->phase().isReview());
    EXPECT_TRUE(ejector_->calls().empty());
}

TEST_F(DetailsWindow, ALookCutShortVouchesForNothingAndOffersNoForce) {
    auto r = present(drive({"A"}), {}, true);
    r->setAttempted(true);
    // An unfinished look leaves the pending line ticked but the writing line red. It hides the
    // force option while keeping the primary action.
    r->setIncomplete("lsof ran out of time");
    QCoreApplication::processEvents();
    auto* check = child<Check>("writingCheck");
    ASSERT_NE(check, nullptr);
    EXPECT_FALSE(check->ok());
    EXPECT_EQ(check->text(), "Couldn't check for writing");
    EXPECT_EQ(
        text("subtitle"),
        "The system says it's busy, and Quorvel couldn't finish looking at what's holding it.");
    EXPECT_EQ(moreEntries(), QStringList{"Check Again"});
    EXPECT_TRUE(primary()->isEnabled()); // trying again is what helps

    // A whole look that finds nothing writing ticks it and offers the force again.
    r->setIncomplete(std::nullopt);
    QCoreApplication::processEvents();
    EXPECT_TRUE(check->ok());
    EXPECT_EQ(check->text(), "Nothing is writing");
    EXPECT_EQ(moreEntries(), (QStringList{"Check Again", "-", "Force Eject…"}));
}

// Busy with nothing a look as the user can see: what holds it may be another user's writer, so
// the window vouches for no writer, though it may still offer the force.
TEST_F(DetailsWindow, ALookAsTheUserThatSeesNothingVouchesForNoWriter) {
    // sawEverything false with no holders: the look may have missed other users' processes.
    auto r = present(drive({"A"}), {}, false);
    r->setAttempted(true);
    QCoreApplication::processEvents();
    auto* check = child<Check>("writingCheck");
    auto* pending = child<Check>("pendingCheck");
    ASSERT_TRUE(check && pending);
    EXPECT_FALSE(check->ok());
    EXPECT_EQ(check->text(), "Couldn't check for writing");
    EXPECT_TRUE(pending->ok());
    EXPECT_EQ(moreEntries(), (QStringList{"Check Again", "-", "Force Eject…"}));
    EXPECT_EQ(ReadinessView::forceMessage(*r),
              "Quorvel can't see what is holding it, so it couldn't check for writing. Programs "
              "still using it may lose what they have open from the drive. Only do this if you "
              "can't close them.");

    // Once the look sees a holder it can vouch again.
    r->setAssessments(assessments({{10, "less"}}));
    QCoreApplication::processEvents();
    EXPECT_TRUE(check->ok());
    EXPECT_EQ(check->text(), "Nothing is writing");
}

// A refusal that is not "busy" (here: not allowed) is explained by the system's reason in the
// note, not by what holds the drive; a later busy answer brings the holders back as the reason.
TEST_F(DetailsWindow, ARefusalIsExplainedByItsReasonNotByHolders) {
    const std::string reason =
        "You aren't allowed to eject “A”: it was mounted by another user or by the system.";
    const QString note = "The system couldn't eject it: " + QString::fromStdString(reason);
    const QString refused = "The system refused to eject it. The note below says why.";

    // Nothing visible holds it, and "Check Again" is refused.
    auto r = present(drive({"A"}), {});
    // The next eject is refused with a reason. The first entry in More is Check Again, which
    // starts that eject.
    ejector_->answer(EjectResult::failed(reason));
    child<QToolButton>("more")->menu()->actions().front()->trigger();
    // qWaitFor takes milliseconds, so each wait allows five seconds for the background eject to
    // finish.
    ASSERT_TRUE(QTest::qWaitFor([&] { return r->refused(); }, 5000));
    ASSERT_TRUE(waitForReview(*r));
    EXPECT_EQ(text("subtitle"), refused);
    EXPECT_TRUE(shows(child<QWidget>("note")));
    EXPECT_EQ(text("noteText"), note);

    // A busy answer clears the refusal, and the subtitle returns to describing holders, none here.
    ejector_->answer(EjectResult::busy());
    child<QToolButton>("more")->menu()->actions().front()->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !r->refused(); }, 5000));
    ASSERT_TRUE(waitForReview(*r));
    EXPECT_EQ(text("subtitle"), "The system says it's busy, but nothing visible is holding it.");

    // A program holds it, and closing it and ejecting is refused: the reason, not the program.
    auto held = present(drive({"B"}, "sdy"), assessments({{10, "less"}}));
    ejector_->answer(EjectResult::failed(reason));
    // With a safe holder the primary action is close and eject, so the refusal comes from that
    // path rather than Check Again.
    QTest::keyClick(panel().window(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return held->refused(); }, 5000));
    ASSERT_TRUE(waitForReview(*held));
    EXPECT_EQ(text("subtitle"), refused);
    EXPECT_EQ(text("noteText"), note);
}

TEST_F(DetailsWindow, WorkingShowsProgressAndDisablesTheFooter) {
    auto r = present(drive({"A"}), assessments({{10, "less"}}));
    // The phase is set directly, so no eject runs. Every footer control turns off and the More
    // button is hidden.
    r->setPhase(Readiness::Phase::working("Closing 1 program and ejecting…"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(shows(child<QWidget>("spinner")));
    EXPECT_EQ(text("progress"), "Closing 1 program and ejecting…");
    EXPECT_FALSE(shows(child<QToolButton>("more")));
    EXPECT_FALSE(cancel()->isEnabled());
    EXPECT_FALSE(primary()->isEnabled());

    // Neither key acts while working.
    QTest::keyClick(panel().window(), Qt::Key_Escape);
    QTest::keyClick(panel().window(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(model_->readiness(), r);
    EXPECT_TRUE(ejector_->calls().empty());

    // Going back to review restores the footer without any other change.
    r->setPhase(Readiness::Phase::review());
    QCoreApplication::processEvents();
    EXPECT_FALSE(shows(child<QWidget>("spinner")));
    EXPECT_TRUE(shows(child<QToolButton>("more")));
    EXPECT_TRUE(primary()->isEnabled());
}

TEST_F(DetailsWindow, ReturnClosesAndEjectsOrChecksAgainWhenTheUserHoldsTheDrive) {
    // The gate holds the eject, so the phase stays working long enough to read its text.
    ejector_->hold();
    auto r = present(drive({"A"}), assessments({{10, "less"}}));
    QTest::keyClick(panel().window(), Qt::Key_Return);
    EXPECT_EQ(workingText(*r), "Closing 1 program and ejecting…");
    ejector_->release();
    ASSERT_TRUE(waitForReview(*r));

    // The user's own folder keeps it busy: nothing is closed, the eject is tried again.
    ejector_->hold();
    auto own = present(drive({"B"}, "sdy"),
                       assessments({{20, "less"}, {21, "bash", HolderCategory::self, "self"}}));
    EXPECT_EQ(primary()->text(), "Check Again");
    QTest::keyClick(panel().window(), Qt::Key_Return);
    EXPECT_EQ(workingText(*own), "Checking…");
    ejector_->release();
    ASSERT_TRUE(waitForReview(*own));
    EXPECT_EQ(ejector_->calls().back(), std::make_pair(std::string("sdy"), false));

    // "More" → "Check Again" tries the eject again without closing anything.
    const auto before = ejector_->calls().size();
    ejector_->hold();
    child<QToolButton>("more")->menu()->actions().front()->trigger();
    EXPECT_EQ(workingText(*own), "Checking…");
    ejector_->release();
    ASSERT_TRUE(waitForReview(*own));
    EXPECT_EQ(ejector_->calls().size(), before + 1);
}

TEST_F(DetailsWindow, ForceEjectIsOfferedAfterAFailedAttemptAndNeedsConfirmation) {
    auto r = present(drive({"Stick"}, "sdx", "ExFAT"), assessments({{10, "less"}}));
    r->setAttempted(true);
    QCoreApplication::processEvents();
    ASSERT_EQ(moreEntries(), (QStringList{"Check Again", "-", "Force Eject…"}));

    // The last More entry is Force Eject…, which opens the sheet. The view must report that it is
    // confirming while the sheet is up.
    const auto confirm = [&] {
        child<QToolButton>("more")->menu()->actions().back()->trigger();
        ui::Sheet* box = view().forceConfirmation();
        EXPECT_TRUE(view().confirmingForce());
        return box;
    };
    // Cancel, the default, does nothing.
    ui::Sheet* box = confirm();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->title(), "Force eject “Stick”?");
    EXPECT_TRUE(box->message().contains("ExFAT drives are the least forgiving"));
    EXPECT_TRUE(box->buttons().front()->property("destructive").toBool());
    // Wide enough that the message needs no more than a few lines.
    EXPECT_GE(box->width(), ui::Sheet::minMessageWidth);
    EXPECT_EQ(box->defaultButton()->text(), "Cancel");
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    // Return hits Cancel, the default button, so the sheet closes with the phase still review and
    // no eject.
    QTest::keyClick(box, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_FALSE(view().confirmingForce());
    EXPECT_TRUE(r->phase().isReview());
    EXPECT_TRUE(ejector_->calls().empty());

    // "Force Eject" forces.
    ejector_->hold();
    box = confirm();
    ASSERT_NE(box, nullptr);
    // The button is found by text, since the front button is the destructive one but only Force
    // Eject should be clicked.
    for (auto* button : box->buttons())
        if (button->text() == "Force Eject")
            button->click();
    EXPECT_FALSE(view().confirmingForce());
    EXPECT_EQ(workingText(*r), "Force ejecting…");
    ejector_->release();
    ASSERT_TRUE(waitForReview(*r));
    // Exactly one eject, of "sdx", with force set.
    EXPECT_EQ(ejector_->calls(), (std::vector<std::pair<std::string, bool>>{{"sdx", true}}));
}

// Going by the table, the hint shows only when the look did not see everything and the helper is
// off. It stays hidden when every listed holder is the user's own, and shows again once a holder
// belongs to someone else.
TEST_F(DetailsWindow, FullAccessHintOnlyWhileHoldersMayBeHiddenAndAccessIsOff) {
    struct Case {
        bool sawEverything;
        std::vector<HolderSpec> holders;
        State state;
        bool hint;
    };
    const std::vector<Case> cases = {
        {false, {}, State::off, true},
        {false, {}, State::on, false},
        {false, {}, State::unavailable, false},
        {true, {}, State::off, false},
        {false, {{10, "less"}}, State::off, false}, // all the user's own
        {false, {{10, "cupsd", HolderCategory::ask, "system", false}}, State::off, true},
    };
    // One readiness is reused. Each case overwrites the helper state, the holders and the flag
    // before checking.
    auto r = present(drive({"A"}), {}, false);
    for (const auto& c : cases) {
        model_->setHelperState(c.state);
        r->setAssessments(assessments(c.holders));
        r->setSawEverything(c.sawEverything);
        QCoreApplication::processEvents();
        EXPECT_EQ(shows(child<QWidget>("hint")), c.hint)
            << "sawEverything " << c.sawEverything << ", state " << int(c.state);
    }
}

// Closing the window while idle drops both the readiness and every queued drive, without ejecting
// anything.
TEST_F(DetailsWindow, ClosingWhileIdleDropsTheDriveAndTheQueue) {
    const Drive queued = drive({"Q"}, "sdq");
    present(drive({"A"}), assessments({{10, "less"}}));
    model_->setQueued({queued, drive({"R"}, "sdr")});
    panel().window()->close();
    EXPECT_EQ(model_->readiness(), nullptr);
    EXPECT_TRUE(model_->queued().empty());
    EXPECT_FALSE(panel().window()->isVisible());
}

// While working, closing only hides the window. The readiness and queue stay. The phase is put
// back to review so TearDown's wait returns at once.
TEST_F(DetailsWindow, ClosingWhileWorkingOnlyHides) {
    auto r = present(drive({"A"}), assessments({{10, "less"}}));
    model_->setQueued({drive({"Q"}, "sdq")});
    r->setPhase(Readiness::Phase::working("Checking…"));
    panel().window()->close();
    EXPECT_FALSE(panel().window()->isVisible());
    EXPECT_EQ(model_->readiness(), r);
    EXPECT_EQ(model_->queued().size(), 1u);
    r->setPhase(Readiness::Phase::review());
}

// Two drives the monitor really lists are queued and every eject succeeds. Escape cancels, hides
// the window, and ejects the first queued drive, leaving the second in the queue.
TEST_F(DetailsWindow, CancelHidesAndMovesTheQueueOn) {
    // Two queued drives still plugged in: Cancel ejects the first, the second keeps waiting.
    session_->addVolume("/media/Q", ejectable("Q"), "sdq1");
    session_->addVolume("/media/R", ejectable("R"), "sdr1");
    // Refreshing makes the monitor pick up the volumes just added to the fake session.
    model_->monitor().refresh();
    const auto present_drives = Drive::group(model_->monitor().volumes());
    ASSERT_EQ(present_drives.size(), 2u);
    ejector_->answer(EjectResult::ejected());
    present(drive({"A"}), assessments({{10, "less"}}));
    model_->setQueued(present_drives);

    QTest::keyClick(panel().window(), Qt::Key_Escape);
    EXPECT_EQ(model_->readiness(), nullptr);
    EXPECT_FALSE(panel().window()->isVisible());
    EXPECT_EQ(model_->queued(), std::vector<Drive>{present_drives[1]});
    // The eject of the first queued drive starts asynchronously, so the test spins until it is
    // recorded.
    ASSERT_TRUE(test::spinUntil(2, [&] { return !ejector_->calls().empty(); }));
    EXPECT_EQ(ejector_->calls().front().first, present_drives[0].id);
}

// The same window is hidden and reused, keeping a position the user moved it to instead of being
// centred again.
TEST_F(DetailsWindow, OneWindowReusedAndNotCentredAgain) {
    present(drive({"A"}), assessments({{10, "less"}}));
    QWidget* window = panel().window();
    EXPECT_EQ(window->width(), ReadinessView::width);
    // A normal window, never above every other, without minimize or maximize.
    EXPECT_EQ(window->windowType(), Qt::Window);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(window->minimumSize(), window->maximumSize()); // not resizable
    // Moving by an odd offset makes any re-centring show up as a changed position.
    window->move(window->pos() + QPoint(37, 23));
    const QPoint moved = window->pos();
    model_->panel()->orderOut();
    EXPECT_FALSE(window->isVisible());

    present(drive({"B"}, "sdy"), {});
    EXPECT_EQ(panel().window(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->pos(), moved);
    EXPECT_EQ(text("title"), "“B” is still in use");
}

TEST_F(DetailsWindow, WindowHeightFollowsTheContentAndTheListScrollsBeyond460) {
    present(drive({"A"}), assessments({{10, "less"}}));
    auto* list = child<QScrollArea>("holders");
    const int oneRow = list->height();
    const int windowHeight = panel().window()->height();
    EXPECT_GT(oneRow, 0);
    EXPECT_LT(oneRow, ReadinessView::maxListHeight);

    std::vector<HolderSpec> many;
    // Thirty ask holders, each with its own row id, make thirty rows, far taller than the list may
    // grow.
    for (int i = 0; i < 30; ++i)
        many.push_back(
            {100 + i, "prog" + std::to_string(i), HolderCategory::ask, "r" + std::to_string(i)});
    model_->readiness()->setAssessments(assessments(many));
    // Events are processed twice, so updates posted while handling the first pass are applied too.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    // The list stops at maxListHeight and scrolls from there. The window still grows past its
    // one-row height.
    EXPECT_EQ(list->height(), ReadinessView::maxListHeight);
    EXPECT_GT(panel().window()->height(), windowHeight);
    EXPECT_TRUE(list->verticalScrollBar()->maximum() > 0);
}

TEST_F(DetailsWindow, NothingToShowWithoutAReadiness) {
    // Showing first and then clearing the readiness checks that the window switches to its empty
    // label rather than keeping old content.
    present(drive({"A"}), {});
    model_->setReadiness(nullptr);
    QCoreApplication::processEvents();
    EXPECT_TRUE(shows(child<QLabel>("empty")));
    EXPECT_EQ(text("empty"), "Nothing to show.");
    EXPECT_FALSE(shows(child<QWidget>("content")));
}

TEST(ReadinessPanelLifetime, DoesNothingOnceTheModelIsGone) {
    AppModel::Services services;
    services.monitor = VolumeMonitor::create(std::make_shared<FakeDiskSession>(),
                                             std::make_shared<QtMainExecutor>());
    services.helper.state = [] { return State::off; };
    auto model = std::make_unique<AppModel>(false, std::move(services));
    // The panel outlives its model. Once the model is gone, show() does nothing and creates no
    // window.
    ReadinessPanel panel(*model);
    model.reset();
    panel.show();
    EXPECT_EQ(panel.window(), nullptr);
}

} // namespace
} // namespace quorvel::ui
