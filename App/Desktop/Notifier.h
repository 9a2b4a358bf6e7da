#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <optional>
#include <string>

namespace quorvel {

// Desktop notifications through org.freedesktop.Notifications on the session bus. Without a
// notification server a post is dropped quietly, as the platform drops notifications the user
// did not allow.
class Notifier : public QObject {
    Q_OBJECT
public:
    explicit Notifier(QDBusConnection bus = QDBusConnection::sessionBus(),
                      QString icon = QStringLiteral("quorvel"), QObject* parent = nullptr);

    // Asks the server what it can show (once, when the app model is built with notifications).
    void setUp();
    // Title as the summary, the body only when given; no sound. Never waits for the server.
    void post(const std::string& title, const std::optional<std::string>& body);

private:
    QDBusConnection bus_;
    QString icon_;
    bool bodyMarkup_ = false; // the server reads markup in bodies, so text must be escaped
};

} // namespace quorvel
