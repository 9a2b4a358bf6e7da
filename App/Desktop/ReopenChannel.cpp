#include "App/Desktop/ReopenChannel.h"

#include "Shared/ProcessFacts.h"
#include "Shared/Text.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QSysInfo>
#include <QThread>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {

namespace {

const QByteArray request = "reopen\n";
const QByteArray answer = "ok\n";

// A directory itself (no link), owned by this user, that no one else may enter or change.
bool isPrivateFolder(const QByteArray& path) {
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0700;
}

// The process at the other end of a connected local socket runs as this user.
bool sameUser(const QLocalSocket& socket) {
    const auto peer = ProcessFacts::socketPeer(int(socket.socketDescriptor()));
    return peer && peer->uid == ::geteuid();
}

} // namespace

ReopenChannel::ReopenChannel(QString folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)) {
    if (folder_.isEmpty())
        folder_ = privateFolder(&error_);
}

QString ReopenChannel::privateFolder(QString* why) {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.startsWith('/') && isPrivateFolder(runtime))
        return QFile::decodeName(runtime);
    // Without a session's runtime folder, not Qt's /tmp/runtime-<user>: another user can make
    // that name first and keep the app from starting.
    const auto own = xdgFolder("XDG_STATE_HOME", ".local/state") / "quorvel" /
                     ("runtime-" + QSysInfo::machineHostName().toStdString());
    const QByteArray path = QFile::encodeName(QString::fromStdString(own.string()));
    std::error_code ignored;
    std::filesystem::create_directories(own.parent_path(), ignored);
    ::mkdir(path.constData(), 0700);
    struct stat st {};
    if (::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) != 0700)
        ::chmod(path.constData(), 0700); // ours, made by hand with other rights
    if (isPrivateFolder(path))
        return QString::fromStdString(own.string());
    if (why)
        *why = QStringLiteral("%1 is not a folder of this user's own that only they can enter")
                   .arg(QString::fromStdString(own.string()));
    return {};
}

ReopenChannel::~ReopenChannel() = default;

QString ReopenChannel::socketPath() const {
    return QDir(folder_).filePath("quorvel-app.socket");
}

ReopenChannel::Role ReopenChannel::start() {
    if (folder_.isEmpty() || !QDir(folder_).exists()) {
        error_ = QStringLiteral("no runtime folder for the app's socket") +
                 (error_.isEmpty() ? QString() : QStringLiteral(": ") + error_);
        return Role::failed;
    }
    lock_ = std::make_unique<QLockFile>(QDir(folder_).filePath("quorvel-app.lock"));
    lock_->setStaleLockTime(0); // a lock is stale only when its process is gone
    if (lock_->tryLock(0)) {
        server_ = new QLocalServer(this);
        server_->setSocketOptions(QLocalServer::UserAccessOption);
        QLocalServer::removeServer(socketPath()); // left by an app that crashed
        if (!server_->listen(socketPath())) {
            error_ = server_->errorString();
            return Role::failed;
        }
        connect(server_, &QLocalServer::newConnection, this, &ReopenChannel::accept);
        return Role::primary;
    }
    if (lock_->error() != QLockFile::LockFailedError) {
        error_ = QStringLiteral("cannot use the lock file in %1").arg(folder_);
        return Role::failed;
    }
    return handOver() ? Role::handedOver : Role::failed;
}

bool ReopenChannel::handOver() {
    // The running app may still be starting: its socket can appear a moment after its lock.
    QLocalSocket socket;
    QDeadlineTimer deadline(answerTimeoutMs);
    while (true) {
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(int(deadline.remainingTime())))
            break;
        if (deadline.hasExpired()) {
            error_ = QStringLiteral("Quorvel is already running but does not answer (%1)")
                         .arg(socket.errorString());
            return false;
        }
        QThread::msleep(50);
    }
    if (!sameUser(socket)) {
        error_ = QStringLiteral("the app's socket belongs to another user");
        return false;
    }
    socket.write(request);
    if (!socket.waitForBytesWritten(int(deadline.remainingTime()))) {
        error_ = socket.errorString();
        return false;
    }
    QByteArray got;
    while (got.size() < answer.size() && socket.waitForReadyRead(int(deadline.remainingTime())))
        got += socket.readAll();
    if (got != answer) {
        error_ = QStringLiteral("Quorvel is already running but did not take the request");
        return false;
    }
    return true;
}

void ReopenChannel::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!sameUser(*socket)) {
            socket->abort();
            continue;
        }
        // Requests are tiny; anything else is dropped unanswered.
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->bytesAvailable() > request.size() * 2) {
                socket->abort();
                return;
            }
            if (!socket->canReadLine())
                return;
            if (socket->readLine() == request) {
                socket->write(answer);
                socket->flush();
                emit reopened();
            }
            socket->disconnectFromServer();
        });
    }
}

} // namespace quorvel
