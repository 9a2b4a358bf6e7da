#include "App/Model/AppModel.h"
#include "App/Model/DetailsWorkflow.h"
#include "Core/ActionLog.h"
#include "Core/VolumeMonitor.h"
#include "Platform/LinuxDiskSession.h"
#include "Platform/ProcessInspector.h"
#include "tests/support/LsofLoad.h"
#include "tests/support/ModelFakes.h"
#include "tests/support/OwnVolumes.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestUser.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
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

    std::mutex logMutex;
    std::vector<std::string> logged;
    std::vector<std::string> log() {
        std::lock_guard lock(logMutex);
        return logged;
    }

    // The model over this test's drives, as `user` sees them (absent: the user running the test);
    // `folders` are where else the test mounts drives; `adjust` may change the real services.
    AppModel& make(std::optional<RemovableMount::User> user = std::nullopt,
                   std::vector<std::string> folders = {},
                   const std::function<void(AppModel::Services&)>& adjust = {}) {
        AppModel::Services s;
        LinuxDiskSession::Paths paths;
        paths.user = std::move(user);
        auto session = std::make_shared<LinuxDiskSession>(paths);
        folders.push_back("/media/" + prefix);
        s.monitor = VolumeMonitor::create(std::make_shared<OwnVolumes>(session, folders), session,
                                          std::make_shared<QtMainExecutor>());
        s.preferences = std::make_shared<Preferences>(settings.path());
        s.log = [this](const std::string& line) {
            std::lock_guard lock(logMutex);
            logged.push_back(line);
        };
        s.helper.state = [] { return State::off; };
        s.notifier = notifier;
        s.presenter = [this](AppModel&) {
            return std::make_unique<RecordingPresenter>(presenterCalls);
        };
        if (adjust)
            adjust(s);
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
    // Some went: the summary names them unquoted.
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

// The window offers "Force Eject…" after a failed attempt while an idle shell holds the drive.
// A program that starts writing afterwards must stop the force: the force looks again first,
// and the writers watch shows the writer without a click.
TEST_F(AppModelIntegration, WriterThatStartsAfterAFailedAttemptStopsTheForce) {
    QUORVEL_REQUIRE_ROOT();
    auto loop = makeDrive({label('S')});
    ASSERT_TRUE(loop);
    const std::string mount = loop->mountPaths().front();
    HeldProcess::Options shell;
    shell.program = "/bin/bash";
    // It stops itself: idle, with no child of its own on the drive.
    shell.args = {"-c", "cd '" + mount + "' && echo ready && kill -STOP $$"};
    auto idle = HeldProcess::spawn(shell);
    ASSERT_TRUE(idle);
    children = {idle.get()};
    make(std::nullopt, {}, [](AppModel::Services& s) {
        s.resolverConfig.ejectAttempts = 2;
        s.resolverConfig.retryDelay = 0.2;
        s.timings.writersWatch = std::chrono::milliseconds(1000);
    });

    run([&](auto done) { model->eject(drive(*loop), done); });
    auto r = model->readiness();
    ASSERT_TRUE(r);
    ASSERT_TRUE(holds(*r, idle->pid()));
    ASSERT_TRUE(r->writers().empty());
    // "Try Again" with nothing ticked: the shell stays, the attempt fails, force is offered.
    run([&](auto done) { model->closeAndEject(done); });
    ASSERT_TRUE(r->attempted());
    ASSERT_TRUE(r->forceOffered());
    EXPECT_TRUE(r->watching());

    // A writer starts, and the user confirms the force before the window has seen it.
    const std::string file = mount + "/late.log";
    auto writer = HeldProcess::holder({"--write", file});
    ASSERT_TRUE(writer);
    children.push_back(writer.get());
    run([&](auto done) { model->forceEject(done); });
    EXPECT_EQ(model->readiness(), r);
    EXPECT_TRUE(holds(*r, writer->pid()));
    EXPECT_FALSE(r->writers().empty());
    ASSERT_TRUE(r->note());
    EXPECT_NE(r->note()->find("was writing to it, so Quorvel didn't force the eject"),
              std::string::npos)
        << *r->note();
    EXPECT_TRUE(loop->isMounted());
    EXPECT_TRUE(writer->alive());
    for (const auto& line : log())
        EXPECT_EQ(line.find("FORCE"), std::string::npos) << line;
    EXPECT_TRUE(notifier->posted.empty());

    // The writer ends: the watch goes on and offers the force again; a new writer shows up by
    // itself, without a click.
    writer.reset();
    children = {idle.get()};
    ASSERT_TRUE(spin([&] { return r->writers().empty(); }, 30));
    EXPECT_TRUE(r->forceOffered());
    EXPECT_TRUE(r->watching());
    auto second = HeldProcess::holder({"--write", file});
    ASSERT_TRUE(second);
    ASSERT_TRUE(spin([&] { return holds(*r, second->pid()) && !r->writers().empty(); }, 30));
    EXPECT_FALSE(r->forceOffered());
    EXPECT_TRUE(loop->isMounted());

    // Cancel: the window lets the drive go and the watch ends.
    model->setReadiness(nullptr);
    ASSERT_TRUE(spin([&] { return !r->watching(); }, 30));
}

// lsof slowed down for real and a time limit it cannot meet: the details window says the look
// was cut short, never ticks "Nothing is writing" and never forces; a whole look later finds the
// writer.
TEST_F(AppModelIntegration, LookCutShortIsNeverNothing) {
    QUORVEL_REQUIRE_ROOT();
    auto loop = makeDrive({label('C')});
    ASSERT_TRUE(loop);
    auto writer = HeldProcess::holder({"--write", loop->mountPaths().front() + "/busy.log"});
    ASSERT_TRUE(writer);
    children = {writer.get()};
    const auto load = lsofLoad();
    ASSERT_EQ(load.size(), 4u);
    auto limit = std::make_shared<std::atomic<double>>(0.2);
    make(std::nullopt, {}, [limit](AppModel::Services& s) {
        s.scan = [limit](const std::vector<std::string>& paths, std::optional<int32_t> dissenter) {
            HolderScanner scanner(std::make_shared<ProcessInspector>(), {});
            scanner.lsofTimeoutSeconds = *limit;
            return scanner.scan(paths, dissenter);
        };
        s.resolverConfig.ejectAttempts = 2;
        s.resolverConfig.retryDelay = 0.2;
    });

    run([&](auto done) { model->eject(drive(*loop), done); });
    auto r = model->readiness();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->incomplete(), "lsof ran out of time");
    EXPECT_FALSE(r->nothingWriting());
    EXPECT_EQ(r->note(), DetailsWorkflow::cutShortNote("lsof ran out of time"));

    run([&](auto done) { model->closeAndEject(done); });
    EXPECT_TRUE(r->attempted());
    EXPECT_FALSE(r->forceOffered());
    run([&](auto done) { model->forceEject(done); });
    EXPECT_EQ(model->readiness(), r);
    EXPECT_TRUE(loop->isMounted());
    EXPECT_TRUE(writer->alive());
    EXPECT_TRUE(log().empty() || log().back().find("FORCE") == std::string::npos);

    // With the full limit the same machine gives a whole look: the writer, and no warning.
    *limit = HolderScanner::lsofTimeout;
    run([&](auto done) { model->checkAgain(done); });
    EXPECT_FALSE(r->incomplete());
    EXPECT_TRUE(holds(*r, writer->pid()));
    EXPECT_FALSE(r->writers().empty());
    EXPECT_FALSE(r->note());
}

// A look as a user without full access: a root program writes to the drive, the user's lsof sees
// nothing, so the window vouches for no writer and says that a program it cannot see holds it.
TEST_F(AppModelIntegration, ALookAsAUserThatSeesNoHolderVouchesForNoWriter) {
    QUORVEL_REQUIRE_ROOT();
    auto loop = makeDrive({label('U')});
    ASSERT_TRUE(loop);
    auto writer = HeldProcess::holder({"--write", loop->mountPaths().front() + "/root.log"});
    ASSERT_TRUE(writer);
    children = {writer.get()};
    TempDir bin;
    const std::string asUser = bin.path() + "/lsof-as-user";
    std::ofstream(asUser) << "#!/bin/sh\nexec /usr/bin/setpriv --reuid=" << otherUid()
                          << " --regid=" << otherUid() << " --clear-groups /usr/bin/lsof \"$@\"\n";
    std::filesystem::permissions(asUser, std::filesystem::perms::owner_all);
    // The eject's own look, as the user's, may not read the root program's files either.
    struct AsUser final : Ejecting {
        Ejector real;
        EjectResult eject(const Drive& drive, bool force) override {
            auto result = real.eject(drive, force);
            return result.isBusy() ? EjectResult::busy() : result;
        }
    };
    make(std::nullopt, {}, [asUser](AppModel::Services& s) {
        s.ejector = std::make_shared<AsUser>();
        s.scan = [asUser](const std::vector<std::string>& paths, std::optional<int32_t> dissenter) {
            HolderScanner scanner(std::make_shared<ProcessInspector>(), {});
            scanner.lsofPath = asUser;
            return scanner.scan(paths, dissenter);
        };
    });

    run([&](auto done) { model->eject(drive(*loop), done); });
    auto r = model->readiness();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->incomplete());
    EXPECT_TRUE(r->assessments().empty());
    EXPECT_FALSE(r->writerCheckWhole());
    EXPECT_FALSE(r->nothingWriting());
    EXPECT_EQ(r->note(), "Nothing Quorvel can see is holding it, so another user's program or a "
                         "system helper holds it. With full access, Quorvel would show which.");
    EXPECT_TRUE(loop->isMounted());
    EXPECT_TRUE(writer->alive());
}

// Eject All with four busy drives: the first is shown, three wait. The holder of one queued drive
// goes away while the first is resolved; that drive is ejected on its turn, and the remaining
// ones are shown in turn, none left behind.
TEST_F(AppModelIntegration, EjectAllShowsEveryRemainingQueuedDriveInTurn) {
    QUORVEL_REQUIRE_ROOT();
    std::vector<std::unique_ptr<LoopDrive>> loops;
    std::vector<std::unique_ptr<HeldProcess>> readers;
    for (char letter : {'1', '2', '3', '4'}) {
        loops.push_back(makeDrive({label(letter)}));
        ASSERT_TRUE(loops.back());
        readers.push_back(HeldProcess::holder({"--read", loops.back()->makeFile("held.txt")}));
        ASSERT_TRUE(readers.back());
        children.push_back(readers.back().get());
    }
    make();
    run([&](auto done) { model->ejectAll(false, done); });
    auto shown = [&] { return model->readiness(); };
    ASSERT_TRUE(shown());
    EXPECT_EQ(shown()->drive().mountPaths(), loops[0]->mountPaths());
    ASSERT_EQ(model->queued().size(), 3u);

    // The second drive's holder goes away; the first is resolved.
    readers[1]->kill();
    tickAll(*shown());
    run([&](auto done) { model->closeAndEject(done); });
    EXPECT_FALSE(loops[0]->isMounted());
    ASSERT_TRUE(spin([&] {
        return shown() && shown()->drive().mountPaths() == loops[2]->mountPaths() &&
               model->busy().empty();
    }));
    EXPECT_FALSE(loops[1]->isMounted());
    ASSERT_EQ(model->queued().size(), 1u);

    // The third is resolved: the fourth is shown, then resolved too.
    tickAll(*shown());
    run([&](auto done) { model->closeAndEject(done); });
    ASSERT_TRUE(spin([&] {
        return shown() && shown()->drive().mountPaths() == loops[3]->mountPaths() &&
               model->busy().empty();
    }));
    EXPECT_TRUE(model->queued().empty());
    tickAll(*shown());
    run([&](auto done) { model->closeAndEject(done); });
    EXPECT_FALSE(shown());
    for (const auto& loop : loops)
        EXPECT_FALSE(loop->isMounted());
    std::vector<std::string> expected;
    for (char letter : {'1', '2', '3', '4'})
        expected.push_back("“" + label(letter) + "” is safe to unplug");
    EXPECT_EQ(notifier->titles(), expected);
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
