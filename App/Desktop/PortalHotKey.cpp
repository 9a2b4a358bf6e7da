/*
 * Registers Ctrl+Alt+E with the desktop portal over D-Bus as an asynchronous conversation, so
 * grab() returns pending and the outcome comes later through the settled callback. grab() resets
 * state and sends CreateSession. call() works out the request object's path and subscribes to its
 * Response signal before sending. onResponse() moves from the creating step to bind(), which sends
 * BindShortcuts, and then to finish(). finish() either keeps the bound state or releases
 * everything. step_ and token_ are shared by all of these so that replies belonging to a released
 * or restarted grab are dropped, and onActivated() only reacts once the grab is bound.
 */
#include "App/Desktop/PortalHotKey.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {

// Every method call, and both the Activated and Response signals, go through this one bus name and
// object path.
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

// One entry of the portal's a(sa{sv}) shortcut lists.
struct PortalShortcut {
    QString id;
    // The properties that bind() sends are description and preferred_trigger, both as strings.
    QVariantMap properties;
};

// The beginStructure and endStructure calls must pair, so that a QList of these marshals as the
// portal's a(sa{sv}).
QDBusArgument& operator<<(QDBusArgument& out, const PortalShortcut& shortcut) {
    out.beginStructure();
    out << shortcut.id << shortcut.properties;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, PortalShortcut& shortcut) {
    in.beginStructure();
    in >> shortcut.id >> shortcut.properties;
    in.endStructure();
    return in;
}

// A handle may arrive either as an object path or as a plain string. Both forms yield the same
// text, so comparisons with session_ hold either way.
QString pathText(const QVariant& value) {
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

} // namespace

// This lets QVariant carry the type. The D-Bus marshalling itself is only added by the
// registration in the constructor.
Q_DECLARE_METATYPE(PortalShortcut)

namespace quorvel {

PortalHotKey::PortalHotKey(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
    // Both the struct and its list are registered, so that bind() can send
    // QVariant::fromValue(shortcuts) and onResponse() can qdbus_cast the returned list.
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
}

PortalHotKey::~PortalHotKey() {
    release();
}

HotKeyBackend::Grab PortalHotKey::grab(std::function<void()> pressed,
                                       std::function<void(bool)> settled) {
    // A new grab starts from nothing: the old session is closed and the old callbacks are dropped,
    // so only the latest caller's settled is ever called.
    release();
    if (!bus_.isConnected())
        return Grab::refused;
    pressed_ = std::move(pressed);
    settled_ = std::move(settled);
    step_ = Step::creating;
    // The counter gives each request a distinct token, for example "quorvel1" here and "quorvel2"
    // for the following BindShortcuts. It serves as both the request and the session handle token.
    const QString token = QStringLiteral("quorvel%1").arg(++token_);
    call(QStringLiteral("CreateSession"),
         {QVariantMap{{QStringLiteral("handle_token"), token},
                      {QStringLiteral("session_handle_token"), token}}});
    // The real answer comes later, through settled.
    return Grab::pending;
}

void PortalHotKey::release() {
    // Both subscriptions end first, so a stray Response or Activated arriving after this point
    // finds nothing connected.
    stopListening();
    bus_.disconnect(portalService, portalPath, shortcutsInterface, QStringLiteral("Activated"),
                    this, SLOT(onActivated(QDBusMessage)));
    if (!session_.isEmpty()) {
        // The close is sent asynchronously, so neither release nor the destructor waits on the
        // bus.
        bus_.asyncCall(QDBusMessage::createMethodCall(portalService, session_, sessionInterface,
                                                      QStringLiteral("Close")));
        session_.clear();
    }
    step_ = Step::idle;
    pressed_ = nullptr;
    settled_ = nullptr;
}

// Each call answers with the path of a request object that later sends Response. The path is
// known in advance (sender and handle token), so the answer cannot arrive before we listen.
void PortalHotKey::call(const QString& method, const QList<QVariant>& arguments) {
    // The options map must be the last argument, and it must carry handle_token. CreateSession has
    // only the map; BindShortcuts has it fourth.
    const QVariantMap options = arguments.last().toMap();
    // The unique name with its leading colon dropped and dots turned into underscores: ":1.42"
    // becomes "1_42", giving "/org/freedesktop/portal/desktop/request/1_42/quorvel1".
    QString sender = bus_.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    listenForResponse(QStringLiteral("%1/request/%2/%3")
                          .arg(portalPath, sender, options.value("handle_token").toString()));

    QDBusMessage message =
        QDBusMessage::createMethodCall(portalService, portalPath, shortcutsInterface, method);
    message.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
    // The step and token are captured so the reply can tell whether release(), a new grab(), or
    // bind() (which bumps token_) has happened since.
    const Step step = step_;
    const unsigned token = token_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, step, token](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                if (step_ != step || token_ != token)
                    return; // released or restarted meanwhile
                // On success the reply holds only the request handle; the actual result arrives
                // through Response.
                const QDBusPendingReply<QDBusObjectPath> reply = *call;
                if (reply.isError()) {
                    finish(false); // no portal, or no GlobalShortcuts in it
                    return;
                }
                // Older portals choose the path themselves.
                if (reply.value().path() != requestPath_)
                    listenForResponse(reply.value().path());
            });
}

// Only one request path is subscribed at a time; the previous one is dropped first.
void PortalHotKey::listenForResponse(const QString& requestPath) {
    stopListening();
    requestPath_ = requestPath;
    bus_.connect(portalService, requestPath_, requestInterface, QStringLiteral("Response"), this,
                 SLOT(onResponse(QDBusMessage)));
}

void PortalHotKey::stopListening() {
    if (requestPath_.isEmpty())
        return;
    bus_.disconnect(portalService, requestPath_, requestInterface, QStringLiteral("Response"), this,
                    SLOT(onResponse(QDBusMessage)));
    requestPath_.clear();
}

void PortalHotKey::onResponse(const QDBusMessage& message) {
    // Signals for any other path, or with too few arguments, are ignored.
    if (message.path() != requestPath_ || message.arguments().size() < 2)
        return;
    stopListening();
    // Zero means success. Any other code ends the grab as refused.
    const uint code = message.arguments().at(0).toUInt();
    const QVariantMap results = qdbus_cast<QVariantMap>(message.arguments().at(1));
    if (code != 0) {
        finish(false); // the user said no, or the portal gave up
        return;
    }
    // The session handle is needed both for BindShortcuts and for matching Activated signals.
    if (step_ == Step::creating) {
        session_ = pathText(results.value(QStringLiteral("session_handle")));
        if (session_.isEmpty()) {
            finish(false);
            return;
        }
        bind();
    } else if (step_ == Step::binding) {
        // The grab succeeds only if the returned list holds our id. A list without it, or no list
        // at all, reports false.
        const auto bound = qdbus_cast<QList<PortalShortcut>>(
            results.value(QStringLiteral("shortcuts")).value<QDBusArgument>());
        bool ours = false;
        for (const auto& shortcut : bound)
            ours = ours || shortcut.id == QLatin1String(shortcutId);
        finish(ours);
    }
}

void PortalHotKey::bind() {
    // The step changes before call() so that call() captures binding. Activated is subscribed now,
    // but onActivated() ignores it until the step is bound.
    step_ = Step::binding;
    bus_.connect(portalService, portalPath, shortcutsInterface, QStringLiteral("Activated"), this,
                 SLOT(onActivated(QDBusMessage)));
    const QList<PortalShortcut> shortcuts{
        {QString::fromLatin1(shortcutId),
         {{QStringLiteral("description"), QStringLiteral("Eject All")},
          {QStringLiteral("preferred_trigger"), QStringLiteral("CTRL+ALT+e")}}}};
    // Bumping token_ also makes any still-pending CreateSession reply stale.
    const QString token = QStringLiteral("quorvel%1").arg(++token_);
    call(QStringLiteral("BindShortcuts"),
         {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts), QString(),
          QVariantMap{{QStringLiteral("handle_token"), token}}});
}

void PortalHotKey::finish(bool ok) {
    // settled_ is taken out first so it runs at most once. It is called last, after the state has
    // changed, so it sees the final step.
    auto settled = std::move(settled_);
    settled_ = nullptr;
    if (ok) {
        step_ = Step::bound;
    } else {
        release();
    }
    if (settled)
        settled(ok);
}

void PortalHotKey::onActivated(const QDBusMessage& message) {
    // Activated reaches every subscriber, so only presses of our shortcut in our session, while
    // bound, count.
    const auto arguments = message.arguments();
    if (step_ != Step::bound || arguments.size() < 2 || pathText(arguments.at(0)) != session_ ||
        arguments.at(1).toString() != QLatin1String(shortcutId))
        return;
    if (pressed_)
        pressed_();
}

} // namespace quorvel
