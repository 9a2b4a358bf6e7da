/*
 * Tests PortalHotKey, owned by a HotKey, against a FakePortal on a private session bus.
 * apply(true) calls CreateSession and then BindShortcuts. FakePortal answers each call with a
 * request path and then a Response signal on that path, carrying a code and results. The key
 * counts as registered only after a successful Response lists the shortcut that was asked for.
 * Activated signals must run the action only for the matching id and session. apply(false) or a
 * failed binding must close the session. TestShortcut and its streaming operators marshal the
 * (sa{sv}) structure used in the portal's shortcut lists.
 */
#include "App/Desktop/PortalHotKey.h"

#include "App/Desktop/HotKey.h"
#include "tests/ui/app/EventLoop.h"
#include "tests/ui/app/SessionBus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <gtest/gtest.h>

// One shortcut: its id and its property map, marshalled as a D-Bus struct.
struct TestShortcut {
    QString id;
    QVariantMap properties;
};
Q_DECLARE_METATYPE(TestShortcut)

QDBusArgument& operator<<(QDBusArgument& out, const TestShortcut& s) {
    // The structure markers make the id and map a single struct, so a list of them has the
    // signature a(sa{sv}).
    out.beginStructure();
    out << s.id << s.properties;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, TestShortcut& s) {
    in.beginStructure();
    in >> s.id >> s.properties;
    in.endStructure();
    return in;
}

namespace quorvel {
namespace {

const QString desktopPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

// A small GlobalShortcuts portal: answers CreateSession and BindShortcuts through Response
// signals on the request path the caller asked for, and records what it was asked.
class FakePortal : public QDBusVirtualObject {
public:
    explicit FakePortal(QDBusConnection bus) : bus_(bus) {}

    uint bindAnswer = 0;       // the Response code for BindShortcuts (0: bound)
    bool bindsShortcut = true; // the bound list holds the shortcut that was asked for
    QStringList calls;         // method names in order
    QString session;           // the session handle given out
    QList<TestShortcut> asked; // what BindShortcuts was asked to bind

    // Sends Activated from the portal's connection with a session path, a shortcut id, a timestamp
    // and empty options. This lets tests fire it for any id or session.
    void activate(const QString& id, const QString& sessionHandle) {
        auto signal = QDBusMessage::createSignal(desktopPath, shortcutsInterface, "Activated");
        signal << QVariant::fromValue(QDBusObjectPath(sessionHandle)) << id << qulonglong(1)
               << QVariantMap();
        bus_.send(signal);
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Every member is recorded, including Close and members that are not handled.
        calls << message.member();
        const auto args = message.arguments();
        // Close on a session object below desktopPath is acknowledged, so its arrival shows up in
        // calls.
        if (message.interface() == QLatin1String("org.freedesktop.portal.Session") &&
            message.member() == QLatin1String("Close")) {
            connection.send(message.createReply());
            return true;
        }
        if (message.interface() != shortcutsInterface)
            return false;
        // The request path uses the caller's unique name without the leading ':' and with '.'
        // turned into '_', followed by the caller's handle_token. For example, ":1.42" with token
        // "t" gives /org/freedesktop/portal/desktop/request/1_42/t.
        QString sender = message.service().mid(1);
        sender.replace('.', '_');
        // The options map is the last argument of both CreateSession and BindShortcuts.
        const QVariantMap options = qdbus_cast<QVariantMap>(args.last());
        const QString request =
            QStringLiteral("%1/request/%2/%3")
                .arg(desktopPath, sender, options.value("handle_token").toString());
        QVariantMap results;
        uint code = 0;
        if (message.member() == QLatin1String("CreateSession")) {
            // The session path is built the same way from session_handle_token, and activate uses
            // it to target this session.
            session =
                QStringLiteral("%1/session/%2/%3")
                    .arg(desktopPath, sender, options.value("session_handle_token").toString());
            results["session_handle"] = session;
        } else if (message.member() == QLatin1String("BindShortcuts")) {
            // Argument 0 is the session handle, and argument 1 is the list of shortcuts to bind.
            asked = qdbus_cast<QList<TestShortcut>>(args.at(1));
            QList<TestShortcut> bound;
            // With bindsShortcut false, the list stays empty even when the code is 0, so success
            // with no binding can be tested.
            if (bindsShortcut)
                for (const auto& s : asked)
                    bound.append({s.id, {{"trigger_description", "Ctrl+Alt+E"}}});
            results["shortcuts"] = QVariant::fromValue(bound);
            code = bindAnswer;
        } else {
            return false;
        }
        // The reply with the request path goes out before the Response signal, on the same
        // connection.
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        auto response =
            QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
        response << code << results;
        connection.send(response);
        return true;
    }

private:
    QDBusConnection bus_;
};

class PortalHotKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both the struct and the list type are registered so that qdbus_cast and
        // QVariant::fromValue can marshal them.
        qDBusRegisterMetaType<TestShortcut>();
        qDBusRegisterMetaType<QList<TestShortcut>>();
        std::string why;
        bus_ = test::SessionBus::start(&why);
        ASSERT_TRUE(bus_) << why;
        const QString address = QString::fromStdString(bus_->address());
        // count_ is static, so each test uses connection names of its own.
        name_ = QStringLiteral("t%1").arg(++count_);
        client_ = QDBusConnection::connectToBus(address, name_ + "client");
        ASSERT_TRUE(client_.isConnected());
    }
    void TearDown() override {
        QDBusConnection::disconnectFromBus(name_ + "client");
        QDBusConnection::disconnectFromBus(name_ + "service");
    }
    // Puts a portal on the bus.
    FakePortal& startPortal() {
        // Each call makes a new service connection and a new portal; the loop test disconnects
        // between rounds and calls this again.
        service_ = QDBusConnection::connectToBus(QString::fromStdString(bus_->address()),
                                                 name_ + "service");
        portal_ = std::make_unique<FakePortal>(service_);
        EXPECT_TRUE(
            service_.registerVirtualObject(desktopPath, portal_.get(), QDBusConnection::SubPath));
        EXPECT_TRUE(service_.registerService("org.freedesktop.portal.Desktop"));
        return *portal_;
    }
    std::unique_ptr<HotKey> makeKey() {
        return std::make_unique<HotKey>(std::make_unique<PortalHotKey>(client_));
    }

    static inline int count_ = 0;
    std::unique_ptr<test::SessionBus> bus_;
    QString name_;
    QDBusConnection client_{QString()};
    QDBusConnection service_{QString()};
    std::unique_ptr<FakePortal> portal_;
};

TEST_F(PortalHotKeyTest, BoundShortcutRegistersAndItsActivationRunsTheAction) {
    auto& portal = startPortal();
    auto key = makeKey();
    int runs = 0;
    key->setAction([&] { ++runs; });
    key->apply(true);
    // Registration waits for the Response signal, so right after apply it must still be false.
    EXPECT_FALSE(key->registered()) << "registered before the portal confirmed it";
    ASSERT_TRUE(test::spinUntil(5, [&] { return key->registered(); }));
    ASSERT_EQ(portal.asked.size(), 1);
    EXPECT_EQ(portal.asked[0].id, "eject-all");
    EXPECT_EQ(portal.asked[0].properties.value("preferred_trigger").toString(), "CTRL+ALT+e");

    // The three activations have the wrong id, the wrong session, and then a match; only the last
    // may run the action.
    portal.activate("something-else", portal.session);
    portal.activate("eject-all", "/org/freedesktop/portal/desktop/session/other/x");
    portal.activate("eject-all", portal.session);
    EXPECT_TRUE(test::spinUntil(5, [&] { return runs == 1; }));
    // This gives any wrongly accepted activation time to run before the count is checked again.
    test::spinFor(0.2);
    EXPECT_EQ(runs, 1) << "an activation of another shortcut or session ran the action";

    key->apply(false);
    EXPECT_TRUE(test::spinUntil(5, [&] { return portal.calls.contains("Close"); }));
    // The session was closed by apply(false), so this activation must be ignored.
    portal.activate("eject-all", portal.session);
    test::spinFor(0.3);
    EXPECT_EQ(runs, 1) << "fired after apply(false)";
}

TEST_F(PortalHotKeyTest, RefusedOrMissingBindingStaysUnregistered) {
    struct Case {
        const char* name;
        uint answer;
        bool binds;
    };
    // The first case is a Response code of 1 with the shortcut listed; the second is a code of 0
    // with an empty list.
    for (const Case c : {Case{"user declined", 1, true}, Case{"not in the bound list", 0, false}}) {
        auto& portal = startPortal();
        portal.bindAnswer = c.answer;
        portal.bindsShortcut = c.binds;
        auto key = makeKey();
        bool settled = false;
        QObject::connect(key.get(), &HotKey::changed, [&] { settled = true; });
        key->apply(true);
        // Resetting after apply ignores any changed emitted during apply itself, so the wait needs
        // a change after the portal answered.
        settled = false;
        ASSERT_TRUE(test::spinUntil(5, [&] { return settled; })) << c.name;
        EXPECT_FALSE(key->registered()) << c.name;
        // The key must show that an attempt finished, even though nothing was registered.
        EXPECT_TRUE(key->attempted()) << c.name;
        EXPECT_TRUE(test::spinUntil(5, [&] { return portal.calls.contains("Close"); }))
            << c.name << ": the session was left open";
        // The portal's name and path are removed so the next round's startPortal can register them
        // again.
        service_.unregisterService("org.freedesktop.portal.Desktop");
        service_.unregisterObject(desktopPath, QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(name_ + "service");
    }
}

// With no portal on the bus, the key must still settle as attempted and unregistered.
TEST_F(PortalHotKeyTest, SessionWithoutThePortalLeavesTheKeyUnregistered) {
    auto key = makeKey();
    bool settled = false;
    QObject::connect(key.get(), &HotKey::changed, [&] { settled = true; });
    key->apply(true);
    settled = false;
    ASSERT_TRUE(test::spinUntil(10, [&] { return settled; }));
    EXPECT_FALSE(key->registered());
    EXPECT_TRUE(key->attempted());
}

} // namespace
} // namespace quorvel
