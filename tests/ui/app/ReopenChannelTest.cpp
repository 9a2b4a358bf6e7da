#include "App/Desktop/ReopenChannel.h"

#include "tests/support/TestSupport.h"
#include "tests/ui/app/EventLoop.h"

#include <QFile>
#include <QLocalServer>
#include <QLockFile>
#include <future>
#include <gtest/gtest.h>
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

} // namespace
} // namespace quorvel
