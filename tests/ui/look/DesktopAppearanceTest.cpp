#include "App/UI/DesktopAppearance.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace quorvel::ui;

namespace {

TEST(DesktopAppearanceTest, ColorSchemeValuesMapToAnAppearance) {
    const std::vector<std::pair<QVariant, std::optional<Appearance>>> cases = {
        {QVariant(1u), Appearance::dark},
        {QVariant(0u), Appearance::light},
        {QVariant(2u), Appearance::light},
        {QVariant(int(1)), Appearance::dark},
        {QVariant(3u), std::nullopt},
        {QVariant(QStringLiteral("1")), std::nullopt},
        {QVariant(true), std::nullopt},
        {QVariant(), std::nullopt},
        // Read answers the value wrapped once or twice.
        {QVariant::fromValue(QDBusVariant(QVariant(1u))), Appearance::dark},
        {QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(1u))))),
         Appearance::dark},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(DesktopAppearance::fromColorScheme(value), expected) << value.typeName();
}

} // namespace

// The desktop portal's settings, as far as the appearance goes.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    uint scheme = 1;
public slots:
    QDBusVariant Read(const QString& group, const QString& key) {
        if (group != "org.freedesktop.appearance" || key != "color-scheme")
            return QDBusVariant(QVariant(QString()));
        // The portal wraps the value in a second variant.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(scheme))));
    }
};

namespace {

// A private session bus for one test.
class PrivateBus {
public:
    PrivateBus() {
        daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
        if (daemon.waitForReadyRead(5000))
            address = QString::fromUtf8(daemon.readLine()).trimmed();
    }
    ~PrivateBus() {
        daemon.terminate();
        daemon.waitForFinished(3000);
    }
    QDBusConnection connect(const QString& name) {
        return QDBusConnection::connectToBus(address, name);
    }
    QProcess daemon;
    QString address;
};

const QString portalPath = "/org/freedesktop/portal/desktop";

void sendChange(QDBusConnection& bus, const QString& group, const QString& key, uint value) {
    auto signal =
        QDBusMessage::createSignal(portalPath, "org.freedesktop.portal.Settings", "SettingChanged");
    signal << group << key << QVariant::fromValue(QDBusVariant(QVariant(value)));
    bus.send(signal);
}

TEST(DesktopAppearanceTest, FollowsThePortalOnTheSessionBus) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    QDBusConnection portalBus = bus.connect("look-portal");
    FakePortal portal;
    ASSERT_TRUE(portalBus.registerObject(portalPath, &portal, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(portalBus.registerService("org.freedesktop.portal.Desktop"));

    DesktopAppearance desktop(bus.connect("look-client"));
    QSignalSpy spy(&desktop, &DesktopAppearance::changed);
    desktop.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return desktop.current().has_value(); }, 5000));
    EXPECT_EQ(*desktop.current(), Appearance::dark);

    sendChange(portalBus, "org.freedesktop.appearance", "color-scheme", 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return desktop.current() == Appearance::light; }, 5000));
    // Other settings and values that are no preference change nothing.
    sendChange(portalBus, "org.gnome.desktop.interface", "color-scheme", 1);
    sendChange(portalBus, "org.freedesktop.appearance", "color-scheme", 7);
    QTest::qWait(200);
    EXPECT_EQ(desktop.current(), Appearance::light);
    EXPECT_EQ(spy.count(), 2);
    QDBusConnection::disconnectFromBus("look-portal");
    QDBusConnection::disconnectFromBus("look-client");
}

TEST(DesktopAppearanceTest, WithoutAPortalStartUpDoesNotWaitAndStaysWithoutPreference) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    DesktopAppearance desktop(bus.connect("look-lonely"));
    QElapsedTimer timer;
    timer.start();
    desktop.start();
    EXPECT_LT(timer.elapsed(), 200);
    QTest::qWait(300);
    EXPECT_FALSE(desktop.current().has_value());
    QDBusConnection::disconnectFromBus("look-lonely");

    // No bus at all.
    DesktopAppearance none(QDBusConnection::connectToBus(QString("unix:path=/nonexistent"), "x"));
    none.start();
    EXPECT_FALSE(none.current().has_value());
}

} // namespace

#include "DesktopAppearanceTest.moc"
