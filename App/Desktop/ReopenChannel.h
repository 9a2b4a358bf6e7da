#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace quorvel {

// One app per user session. The first start owns a lock and listens on a socket in the user's
// runtime folder; a later start finds the lock taken, asks the running app to reopen through the
// socket and is done. Both ends check that the peer is the same user.
class ReopenChannel : public QObject {
    Q_OBJECT
public:
    enum class Role {
        primary,    // this process is the app; reopened() reports later starts
        handedOver, // the running app took the request; this process may end
        failed,     // neither: the reason is in error()
    };

    // `folder`: where the lock and the socket live; empty means privateFolder().
    explicit ReopenChannel(QString folder = {}, QObject* parent = nullptr);
    ~ReopenChannel() override;

    Role start();

    // A folder only this user can have made and can enter: the session's runtime folder
    // ($XDG_RUNTIME_DIR) when it is the user's own and private; else one the app makes for
    // itself below the user's state folder (mode 0700, its owner checked), never a name in a
    // shared folder that another user could take first. Empty, with the reason, when there is
    // none.
    static QString privateFolder(QString* why = nullptr);
    const QString& error() const { return error_; }
    QString socketPath() const;

    // How long a later start waits for the running app to answer.
    static constexpr int answerTimeoutMs = 5000;

signals:
    void reopened();

private:
    void accept();
    bool handOver();

    QString folder_;
    QString error_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};

} // namespace quorvel
