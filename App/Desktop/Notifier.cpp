#include "App/Desktop/Notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

namespace quorvel {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");

QDBusMessage notificationsCall(const QString& method) {
    return QDBusMessage::createMethodCall(service, path, service, method);
}

} // namespace

Notifier::Notifier(QDBusConnection bus, QString icon, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), icon_(std::move(icon)) {}

void Notifier::setUp() {
    if (!bus_.isConnected())
        return;
    auto* watcher =
        new QDBusPendingCallWatcher(bus_.asyncCall(notificationsCall("GetCapabilities")), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QStringList> reply = *w;
        if (!reply.isError())
            bodyMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
    });
}

void Notifier::post(const std::string& title, const std::optional<std::string>& body) {
    if (!bus_.isConnected())
        return;
    QString text = QString::fromStdString(body.value_or(std::string()));
    // A drive named "Tom & Jerry" must not turn into broken markup.
    if (bodyMarkup_)
        text = text.toHtmlEscaped();
    QDBusMessage message = notificationsCall("Notify");
    message.setArguments({
        QStringLiteral("Quorvel"), // application name
        uint(0),                   // a new notification, never replacing one
        icon_, QString::fromStdString(title), text,
        QStringList(), // no actions
        QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("quorvel")},
                    {QStringLiteral("suppress-sound"), true}},
        int(-1), // the server's own time-out
    });
    // No reply is awaited; without a server the call simply fails.
    bus_.send(message);
}

} // namespace quorvel
