#include "App/UI/DesktopAppearance.h"

#include "tests/support/EventLoop.h"
#include "tests/support/SessionBus.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace quorvel::ui;
namespace test = quorvel::test;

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
    PrivateBus() : bus(quorvel::test::SessionBus::start(&why)) {
        if (bus)
            address = QString::fromStdString(bus->address());
    }
    QDBusConnection connect(const QString& name) {
        return QDBusConnection::connectToBus(address, name);
    }
    std::string why;
    std::unique_ptr<quorvel::test::SessionBus> bus;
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
    ASSERT_FALSE(bus.address.isEmpty()) << bus.why;
    QDBusConnection portalBus = bus.connect("look-portal");
    FakePortal portal;
    ASSERT_TRUE(portalBus.registerObject(portalPath, &portal, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(portalBus.registerService("org.freedesktop.portal.Desktop"));

    DesktopAppearance desktop(bus.connect("look-client"));
    QSignalSpy spy(&desktop, &DesktopAppearance::changed);
    desktop.start();
    ASSERT_TRUE(test::spinUntil(5, [&] { return desktop.current().has_value(); }));
    EXPECT_EQ(*desktop.current(), Appearance::dark);

    sendChange(portalBus, "org.freedesktop.appearance", "color-scheme", 2);
    ASSERT_TRUE(test::spinUntil(5, [&] { return desktop.current() == Appearance::light; }));
    // Other settings and values that are no preference change nothing. The bus keeps one
    // sender's signals in order, so once the dark that follows them arrives, they were handled.
    sendChange(portalBus, "org.gnome.desktop.interface", "color-scheme", 1);
    sendChange(portalBus, "org.freedesktop.appearance", "color-scheme", 7);
    sendChange(portalBus, "org.freedesktop.appearance", "color-scheme", 1);
    ASSERT_TRUE(test::spinUntil(5, [&] { return spy.count() == 3; }));
    EXPECT_EQ(desktop.current(), Appearance::dark);
    EXPECT_EQ(spy.at(1).at(0).value<Appearance>(), Appearance::light);
    QDBusConnection::disconnectFromBus("look-portal");
    QDBusConnection::disconnectFromBus("look-client");
}

TEST(DesktopAppearanceTest, WithoutAPortalStartUpDoesNotWaitAndStaysWithoutPreference) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << bus.why;
    DesktopAppearance desktop(bus.connect("look-lonely"));
    desktop.start();
    // start() returned with the read still on its way: it never waits for the answer.
    EXPECT_FALSE(desktop.findChildren<QDBusPendingCallWatcher*>().isEmpty());
    // The bus answers that no portal runs; once that answer is handled, nothing was taken.
    ASSERT_TRUE(test::spinUntil(
        5, [&] { return desktop.findChildren<QDBusPendingCallWatcher*>().isEmpty(); }));
    EXPECT_FALSE(desktop.current().has_value());
    QDBusConnection::disconnectFromBus("look-lonely");

    // No bus at all.
    DesktopAppearance none(QDBusConnection::connectToBus(QString("unix:path=/nonexistent"), "x"));
    none.start();
    EXPECT_FALSE(none.current().has_value());
}

} // namespace

#include "DesktopAppearanceTest.moc"
