#pragma once

#include "App/Desktop/HotKeyBackend.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

class QDBusMessage;
class QDBusPendingCallWatcher;

namespace quorvel {

// Ctrl+Alt+E through the desktop portal's GlobalShortcuts interface, the only global key a
// Wayland session offers to programs. Registration is a conversation (create a session, bind the
// shortcut, each answered by a Response signal; the desktop may ask the user first), so a grab is
// pending until the portal confirms the binding. A bus without the portal, or a portal without
// the interface, refuses.
class PortalHotKey : public QObject, public HotKeyBackend {
    Q_OBJECT
public:
    explicit PortalHotKey(QDBusConnection bus = QDBusConnection::sessionBus(),
                          QObject* parent = nullptr);
    ~PortalHotKey() override;

    Grab grab(std::function<void()> pressed, std::function<void(bool)> settled) override;
    void release() override;

    static constexpr const char* shortcutId = "eject-all";

private slots:
    void onResponse(const QDBusMessage& message);
    void onActivated(const QDBusMessage& message);

private:
    enum class Step { idle, creating, binding, bound };

    void call(const QString& method, const QList<QVariant>& arguments);
    void listenForResponse(const QString& requestPath);
    void stopListening();
    void bind();
    void finish(bool ok);

    QDBusConnection bus_;
    Step step_ = Step::idle;
    QString requestPath_;
    QString session_;
    unsigned token_ = 0;
    std::function<void()> pressed_;
    std::function<void(bool)> settled_;
};

} // namespace quorvel
