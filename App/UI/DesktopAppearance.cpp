/*
 * Follows the desktop portal's color-scheme setting over D-Bus. start subscribes to the
 * SettingChanged signal and sends one asynchronous Read, and both paths feed take. take keeps only
 * the values that fromColorScheme recognises, stores them in current_ and emits changed. An
 * unreachable portal or an unrecognised value therefore leaves current_ as it was and emits
 * nothing.
 */
#include "App/UI/DesktopAppearance.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace quorvel::ui {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// Read answers a variant that older portals wrap once more.
QVariant unwrap(QVariant value) {
    // Peels off at most four layers of QDBusVariant, so a value wrapped once or twice comes out as
    // its plain integer, and a deeply nested value stops unwrapped rather than looping.
    for (int depth = 0; depth < 4 && value.canConvert<QDBusVariant>() &&
                        value.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth)
        value = value.value<QDBusVariant>().variant();
    return value;
}

} // namespace

DesktopAppearance::DesktopAppearance(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

std::optional<Appearance> DesktopAppearance::fromColorScheme(const QVariant& value) {
    const QVariant v = unwrap(value);
    // Only integer types count; a string, a boolean or a double is treated as no preference.
    switch (v.metaType().id()) {
    case QMetaType::UInt:
    case QMetaType::Int:
    case QMetaType::UShort:
    case QMetaType::Short:
    case QMetaType::UChar:
    case QMetaType::ULongLong:
    case QMetaType::LongLong:
        break;
    default:
        return std::nullopt;
    }
    // Of the integers, only 0, 1 and 2 have a meaning: 1 gives dark, and 0 and 2 give light. Any
    // other value, such as 3 or -1, gives no answer.
    switch (v.toLongLong()) {
    case 1:
        return Appearance::dark;
    case 0: // no preference
    case 2: // prefer light
        return Appearance::light;
    default:
        return std::nullopt;
    }
}

void DesktopAppearance::start() {
    // Without a connected bus nothing is asked and nothing is subscribed, so changed is never
    // emitted.
    if (!bus_.isConnected())
        return;
    bus_.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"),
                 this, SLOT(onSettingChanged(QDBusMessage)));
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface,
                                                       QStringLiteral("Read"));
    call << appearanceGroup << colorSchemeKey;
    // The watcher is parented to this object and deletes itself once finished; the call gives up
    // after timeoutMs, 1500 ms.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, timeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusMessage reply = w->reply();
        // An error reply, including a timeout, or a reply with no arguments leaves the appearance
        // unchanged.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            take(reply.arguments().constFirst());
    });
}

void DesktopAppearance::onSettingChanged(const QDBusMessage& message) {
    const auto args = message.arguments();
    // SettingChanged carries the group, key and value; signals for other groups or keys are
    // ignored.
    if (args.size() == 3 && args[0].toString() == appearanceGroup &&
        args[1].toString() == colorSchemeKey)
        take(args[2]);
}

void DesktopAppearance::take(const QVariant& value) {
    const auto appearance = fromColorScheme(value);
    if (!appearance)
        return;
    current_ = appearance;
    emit changed(*appearance);
}

} // namespace quorvel::ui
