#include "App/Desktop/ReopenChannel.h"

#include "tests/support/TestSupport.h"
#include "tests/support/TestUser.h"
#include "tests/ui/app/EventLoop.h"

#include <QFile>
#include <QLocalServer>
#include <QLockFile>
#include <QSysInfo>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel {
namespace {

using Role = ReopenChannel::Role;

// A later start, run on a thread of its own while the running app's event loop turns here.
Role startElsewhere(const QString& folder, QString* error = nullptr) {
    auto result = std::async(std::launch::async, [folder] {
        ReopenChannel channel(folder);
        const Role role = channel.start();
        return std::make_pair(role, channel.error());
    });
    test::spinUntil(ReopenChannel::answerTimeoutMs / 1000.0 + 5, [&] {
        return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    const auto [role, why] = result.get();
    if (error)
        *error = why;
    return role;
}

TEST(ReopenChannel, LaterStartsHandOverToTheRunningApp) {
    test::TempDir dir;
    const QString folder = QString::fromStdString(dir.path());
    ReopenChannel app(folder);
    ASSERT_EQ(app.start(), Role::primary) << app.error().toStdString();
    int reopened = 0;
    QObject::connect(&app, &ReopenChannel::reopened, [&] { ++reopened; });

    for (int start = 1; start <= 2; ++start) {
        QString why;
        EXPECT_EQ(startElsewhere(folder, &why), Role::handedOver) << why.toStdString();
        EXPECT_TRUE(test::spinUntil(2, [&] { return reopened == start; }));
    }
}

TEST(ReopenChannel, AppThatCrashedLeavesNothingThatBlocksTheNextStart) {
    test::TempDir dir;
    const QString folder = QString::fromStdString(dir.path());
    // A lock of a process that is gone and the socket file it left.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    QFile lock(folder + "/quorvel-app.lock");
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    lock.write(QByteArray::number(gone) + "\nQuorvel\n" + QSysInfo::machineHostName().toUtf8() +
               "\n");
    lock.close();
    QFile(folder + "/quorvel-app.socket").open(QIODevice::WriteOnly);

    ReopenChannel app(folder);
    EXPECT_EQ(app.start(), Role::primary) << app.error().toStdString();
}

TEST(ReopenChannel, RunningAppThatDoesNotAnswerIsAFailureNotAHandOver) {
    test::TempDir dir;
    const QString folder = QString::fromStdString(dir.path());
    QLockFile held(folder + "/quorvel-app.lock"); // a live process holds the lock
    ASSERT_TRUE(held.tryLock(0));
    QLocalServer silent; // and listens, but never answers
    ASSERT_TRUE(silent.listen(folder + "/quorvel-app.socket"));

    QString why;
    EXPECT_EQ(startElsewhere(folder, &why), Role::failed);
    EXPECT_FALSE(why.isEmpty());
}

// Without a session runtime folder, Qt would use /tmp/runtime-<user>, a name anyone can take
// first. Mallory takes it for Alice: Alice's app still starts and a second start hands over to
// it, through a folder of Alice's own that Mallory can neither use nor enter.
TEST(ReopenChannel, WithoutARuntimeFolderAnotherUserCanNeitherBlockNorTakeTheHandOver) {
    if (!test::isRoot())
        GTEST_SKIP() << "needs root to make the two users";
    auto alice = test::TestUser::create("reopa");
    auto mallory = test::TestUser::create("reopm");
    ASSERT_TRUE(alice && mallory) << "cannot make test users";
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto homeOf = [&](const test::TestUser& user) {
        const std::string home = dir.path() + "/" + user.name();
        EXPECT_EQ(::mkdir(home.c_str(), 0755), 0);
        EXPECT_EQ(::chown(home.c_str(), user.uid(), user.uid()), 0);
        return home;
    };
    const std::string aliceHome = homeOf(*alice), malloryHome = homeOf(*mallory);
    struct Squatted {
        std::string path;
        ~Squatted() { ::rmdir(path.c_str()); }
    } squatted{"/tmp/runtime-" + alice->name()};
    ASSERT_EQ(::mkdir(squatted.path.c_str(), 0700), 0);
    ASSERT_EQ(::chown(squatted.path.c_str(), mallory->uid(), mallory->uid()), 0);

    test::ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    test::ScopedEnv noState("XDG_STATE_HOME", std::nullopt);
    const auto start = [&](const test::TestUser& user, const std::string& home, bool stays) {
        test::ScopedEnv homeVariable("HOME", home);
        test::HeldProcess::Options o;
        o.program = test::binDir() + "/quorvel-test-reopen";
        o.uid = user.uid();
        o.waitForReady = stays;
        std::string why;
        auto p = test::HeldProcess::spawn(o, &why);
        EXPECT_TRUE(p) << why;
        return p;
    };
    const auto exitOf = [](std::unique_ptr<test::HeldProcess> p) -> std::optional<int> {
        if (!p || !p->waitGone(30))
            return std::nullopt;
        return p->exitStatus();
    };

    auto app = start(*alice, aliceHome, true);
    ASSERT_TRUE(app) << "Alice's app did not start";
    EXPECT_EQ(exitOf(start(*alice, aliceHome, false)), 0) << "no hand-over";
    EXPECT_TRUE(app->alive());
    struct stat folder {};
    const std::string own =
        aliceHome + "/.local/state/quorvel/runtime-" + QSysInfo::machineHostName().toStdString();
    ASSERT_EQ(::lstat(own.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, alice->uid());
    EXPECT_EQ(folder.st_mode & 07777, 0700u);

    // Mallory pointing her start at Alice's folder gets no further than that folder.
    {
        test::ScopedEnv state("XDG_STATE_HOME", aliceHome + "/.local/state");
        EXPECT_EQ(exitOf(start(*mallory, malloryHome, false)), 1);
    }
    // Her own start is an app of her own, beside Alice's.
    auto hers = start(*mallory, malloryHome, true);
    EXPECT_TRUE(hers);
    EXPECT_TRUE(app->alive());
}

} // namespace
} // namespace quorvel
