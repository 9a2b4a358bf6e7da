#include "App/Model/AppModel.h"
#include "Core/ActionLog.h"
#include "Core/VolumeMonitor.h"
#include "Platform/LinuxDiskSession.h"
#include "tests/support/OwnVolumes.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestUser.h"
#include "tests/unit/appmodel/ModelFakes.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quorvel {
namespace {

using namespace quorvel::test;
using State = HelperConnection::State;

// Lines "line <n>" numbered from 0 without a gap.
size_t intactLines(const std::string& path) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line); ++n)
        if (line != "line " + std::to_string(n))
            return static_cast<size_t>(-1);
    return n;
}

class AppModelIntegration : public ::testing::Test {
protected:
    std::string prefix = "QM" + std::to_string(::getpid() % 100000);
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::vector<std::string> presenterCalls;
    TempDir settings;
    std::unique_ptr<AppModel> model;
    std::vector<HeldProcess*> children; // reaped while the event loop runs, as init would

    void SetUp() override { app(); }

    // The model over this test's drives, as `user` sees them (absent: the user running the test);
    // `folders` are where else the test mounts drives.
    AppModel& make(std::optional<RemovableMount::User> user = std::nullopt,
                   std::vector<std::string> folders = {}) {
        AppModel::Services s;
        LinuxDiskSession::Paths paths;
        paths.user = std::move(user);
        auto session = std::make_shared<LinuxDiskSession>(paths);
        folders.push_back("/media/" + prefix);
        s.monitor = VolumeMonitor::create(std::make_shared<OwnVolumes>(session, folders), session,
                                          std::make_shared<QtMainExecutor>());
        s.preferences = std::make_shared<Preferences>(settings.path());
        s.log = [](const std::string&) {};
        s.helper.state = [] { return State::off; };
        s.notifier = notifier;
        s.presenter = [this](AppModel&) {
            return std::make_unique<RecordingPresenter>(presenterCalls);
        };
        model = std::make_unique<AppModel>(true, std::move(s));
        return *model;
    }

    std::string label(char letter) const { return prefix + letter; }

    Drive drive(const LoopDrive& loop) {
        for (auto& d : Drive::group(model->monitor().volumes()))
            if (d.mountPaths() == loop.mountPaths())
                return d;
        ADD_FAILURE() << "the model does not list " << loop.mountPaths().front();
        return Drive("missing", {Volume{}});
    }

    bool spin(const std::function<bool()>& done, double seconds = 60) {
        return spinUntil(seconds, [&] {
            for (auto* child : children)
                child->alive();
            return done();
        });
    }
    void run(const std::function<void(AppModel::Done)>& op, double seconds = 60) {
        bool done = false;
        op([&] { done = true; });
        ASSERT_TRUE(spin([&] { return done; }, seconds));
    }
    // What the user does in the details window before closing: tick every closable group.
    void tickAll(Readiness& r) {
        for (const auto& group : r.groups())
            if (group.closable())
                r.insertChosen(group.id);
    }
    static bool holds(const Readiness& r, pid_t pid) {
        for (const auto& group : r.groups())
            for (const auto& member : group.members)
                if (member.id() == pid)
                    return true;
        return false;
    }
};

TEST_F(AppModelIntegration, FreeDriveIsEjectedWithOneNotification) {
    QUORVEL_REQUIRE_ROOT();
    auto loop = makeDrive({label('F')});
    ASSERT_TRUE(loop);
    make();
    run([&](auto done) { model->eject(drive(*loop), done); });
    EXPECT_FALSE(loop->isMounted());
    EXPECT_FALSE(loop->isAttached());
    EXPECT_TRUE(model->monitor().volumes().empty());
    EXPECT_EQ(notifier->posted,
              (std::vector<Posted>{{"“" + label('F') + "” is safe to unplug", {}}}));
    EXPECT_FALSE(model->readiness());
    EXPECT_TRUE(model->busy().empty());
}

TEST_F(AppModelIntegration, ReaderIsExplainedThenClosedAndTheDriveEjected) {
    QUORVEL_REQUIRE_ROOT();
    auto loop = makeDrive({label('R')});
    ASSERT_TRUE(loop);
    auto reader =
        HeldProcess::holder({"--read", loop->makeFile("open.txt"), "--name", "qm-reader"});
    ASSERT_TRUE(reader);
    children = {reader.get()};
    make();

    run([&](auto done) { model->eject(drive(*loop), done); });
    auto r = model->readiness();
    ASSERT_TRUE(r);
    EXPECT_TRUE(loop->isMounted());
    EXPECT_TRUE(holds(*r, reader->pid()));
    EXPECT_EQ(presenterCalls, (std::vector<std::string>{"show"}));
    EXPECT_TRUE(notifier->posted.empty());
    EXPECT_TRUE(r->writers().empty());
    // The button says what it will do: a "safe" holder is closed untouched, any other closable
    // one once the user ticks its group.
    ASSERT_EQ(r->assessments().size(), 1u);
    const bool safe = r->assessments().front().category == HolderCategory::safe;
    EXPECT_EQ(r->primaryTitle(), safe ? "Close the Safe One & Eject" : "Try Again");
    tickAll(*r);
    ASSERT_EQ(r->toClose().size(), 1u);
    EXPECT_EQ(r->primaryTitle(), safe ? "Close the Safe One & Eject" : "Close 1 & Eject");

    run([&](auto done) { model->closeAndEject(done); });
    EXPECT_TRUE(reader->waitGone(5));
    EXPECT_FALSE(model->readiness());
    EXPECT_FALSE(loop->isMounted());
    EXPECT_EQ(notifier->titles(),
              (std::vector<std::string>{"“" + label('R') + "” is safe to unplug"}));
    EXPECT_EQ(presenterCalls, (std::vector<std::string>{"show", "orderOut"}));
}

TEST_F(AppModelIntegration, WriterIsWaitedForAndNothingIsClosed) {
    QUORVEL_REQUIRE_ROOT();
    auto loop = makeDrive({label('W')});
    ASSERT_TRUE(loop);
    const std::string file = loop->mountPaths().front() + "/saving.log";
    // A program saving for about four seconds; it holds the file open for writing throughout.
    const std::string script = "exec 3>>'" + file +
                               "'; echo ready; i=0; while [ $i -lt 40 ]; do echo \"line $i\" >&3; "
                               "i=$((i+1)); sleep 0.1; done";
    HeldProcess::Options options;
    options.program = "/bin/sh";
    options.args = {"-c", script};
    auto writer = HeldProcess::spawn(options);
    ASSERT_TRUE(writer);
    children = {writer.get()};
    make();

    run([&](auto done) { model->eject(drive(*loop), done); });
    auto r = model->readiness();
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->writers().empty());
    EXPECT_TRUE(r->watching());
    EXPECT_EQ(r->primaryTitle().rfind("Waiting for ", 0), 0u) << r->primaryTitle();
    // The window's button is disabled now; a call anyway closes nothing and ejects nothing.
    tickAll(*r);
    run([&](auto done) { model->closeAndEject(done); });
    EXPECT_TRUE(writer->alive());
    EXPECT_TRUE(loop->isMounted());

    // The watch re-scans until the writer has finished, then ends by itself.
    ASSERT_TRUE(spin([&] { return !r->watching(); }, 30));
    EXPECT_TRUE(r->writers().empty());
    EXPECT_FALSE(writer->alive());
    EXPECT_EQ(writer->exitStatus(), 0); // it finished on its own, nobody closed it
    EXPECT_EQ(model->readiness(), r);

    // The default button is enabled again; pressing it ejects with nothing left to close.
    EXPECT_TRUE(r->toClose().empty());
    run([&](auto done) { model->closeAndEject(done); });
    EXPECT_FALSE(model->readiness());
    EXPECT_FALSE(loop->isMounted());
    EXPECT_EQ(notifier->titles(),
              (std::vector<std::string>{"“" + label('W') + "” is safe to unplug"}));

    // The data is whole: mount the image again and read it back.
    TempDir mountPoint;
    ASSERT_EQ(test::run({"/usr/bin/mount", "-o", "loop,ro", loop->image(), mountPoint.path()}), 0);
    const auto lines = intactLines(mountPoint.path() + "/saving.log");
    test::run({"/usr/bin/umount", "-d", mountPoint.path()});
    EXPECT_EQ(lines, 40u);
}

TEST_F(AppModelIntegration, EjectAllExplainsTheFirstBusyDriveAndQueuesTheOther) {
    QUORVEL_REQUIRE_ROOT();
    auto free = makeDrive({label('A')});
    auto held1 = makeDrive({label('B')});
    auto held2 = makeDrive({label('C')});
    ASSERT_TRUE(free && held1 && held2);
    auto reader1 = HeldProcess::holder({"--read", held1->makeFile("one.txt")});
    auto reader2 = HeldProcess::holder({"--read", held2->makeFile("two.txt")});
    ASSERT_TRUE(reader1 && reader2);
    children = {reader1.get(), reader2.get()};
    make();
    ASSERT_EQ(Drive::group(model->monitor().volumes()).size(), 3u);

    run([&](auto done) { model->ejectAll(false, done); });
    EXPECT_FALSE(free->isMounted());
    EXPECT_EQ(notifier->titles(), (std::vector<std::string>{label('A') + " is safe to unplug"}));
    auto first = model->readiness();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->drive().mountPaths(), held1->mountPaths());
    EXPECT_TRUE(holds(*first, reader1->pid()));
    ASSERT_EQ(model->queued().size(), 1u);
    EXPECT_EQ(model->queued().front().mountPaths(), held2->mountPaths());
    EXPECT_TRUE(model->busy().empty());

    // Close and eject the first: it goes, and the queued drive is tried again and shown.
    tickAll(*first);
    run([&](auto done) { model->closeAndEject(done); });
    EXPECT_FALSE(held1->isMounted());
    ASSERT_TRUE(spin([&] { return model->readiness() && model->readiness() != first; }));
    auto second = model->readiness();
    EXPECT_EQ(second->drive().mountPaths(), held2->mountPaths());
    EXPECT_TRUE(holds(*second, reader2->pid()));
    EXPECT_TRUE(model->queued().empty());
    ASSERT_TRUE(spin([&] { return model->busy().empty(); }));

    // Cancel, as the window does: the drive is cleared and the empty queue moves nowhere.
    model->setReadiness(nullptr);
    model->showNextQueued();
    EXPECT_TRUE(model->busy().empty()); // an eject would have marked the drive busy at once
    EXPECT_FALSE(model->readiness());
    EXPECT_TRUE(held2->isMounted());
    EXPECT_TRUE(reader2->alive());
    EXPECT_EQ(notifier->titles(),
              (std::vector<std::string>{label('A') + " is safe to unplug",
                                        "“" + label('B') + "” is safe to unplug"}));
}

// A normal user's Eject All takes their own drive and the machine-wide one, and leaves a drive
// the desktop mounted for another user mounted, unmentioned.
TEST_F(AppModelIntegration, EjectAllLeavesAnotherUsersDriveAlone) {
    QUORVEL_REQUIRE_ROOT();
    std::string why;
    auto alice = TestUser::create("ma", &why);
    ASSERT_TRUE(alice) << why;
    auto bob = TestUser::create("mb", &why);
    ASSERT_TRUE(bob) << why;
    auto own =
        LoopDrive::create({.labels = {label('A')}, .mountRoot = "/media/" + alice->name()}, &why);
    ASSERT_TRUE(own) << why;
    auto others =
        LoopDrive::create({.labels = {label('B')}, .mountRoot = "/media/" + bob->name()}, &why);
    ASSERT_TRUE(others) << why;
    auto everyones = makeDrive({label('C')});
    ASSERT_TRUE(everyones);
    make(RemovableMount::User{alice->uid(), alice->name()},
         {"/media/" + alice->name() + "/", "/media/" + bob->name() + "/"});

    std::vector<std::string> listed;
    for (const auto& drive : Drive::group(model->monitor().volumes()))
        listed.push_back(drive.name());
    EXPECT_EQ(listed, (std::vector<std::string>{label('A'), label('C')}));

    run([&](auto done) { model->ejectAll(true, done); });
    EXPECT_FALSE(own->isMounted());
    EXPECT_FALSE(everyones->isMounted());
    EXPECT_TRUE(others->isMounted());
    EXPECT_EQ(notifier->titles(), (std::vector<std::string>{"All drives are safe to unplug"}));
    EXPECT_FALSE(model->readiness());
    EXPECT_TRUE(model->queued().empty());
}

} // namespace
} // namespace quorvel
