/*
 * Tests Notifier against a private session bus. The Notifier sits on one connection, and a
 * RecordingServer is exported on another under the standard notifications name and path. The
 * server answers GetCapabilities from its capabilities list and records the arguments of each
 * Notify call. The tests check the Notify argument layout and that the body is escaped only when
 * the server reports body-markup. They also check that posts made with no server, or on an
 * unconnected bus, are dropped without blocking later posts.
 */
#include "App/Desktop/Notifier.h"

#include "tests/ui/app/EventLoop.h"
#include "tests/ui/app/SessionBus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

// A notification server that records every Notify call.
class RecordingServer : public QDBusVirtualObject {
public:
    QStringList capabilities{"body"};
    QList<QList<QVariant>> notes; // the arguments of each Notify call

    QString introspect(const QString&) const override { return {}; }
    // Only GetCapabilities and Notify are handled. Any other member returns false, reporting it as
    // unhandled.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() == QLatin1String("GetCapabilities")) {
            connection.send(message.createReply(capabilities));
            return true;
        }
        if (message.member() == QLatin1String("Notify")) {
            notes.append(message.arguments());
            // The reply is the count after appending, so notification ids start at 1.
            connection.send(message.createReply(uint(notes.size())));
            return true;
        }
        return false;
    }
};

class NotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        bus_ = test::SessionBus::start(&why);
        ASSERT_TRUE(bus_) << why;
        const QString address = QString::fromStdString(bus_->address());
        // Two named connections give the Notifier and the server distinct bus names, so calls
        // really cross the bus.
        client_ = QDBusConnection::connectToBus(address, "notifier-client");
        service_ = QDBusConnection::connectToBus(address, "notifier-service");
        ASSERT_TRUE(client_.isConnected() && service_.isConnected());
    }
    void TearDown() override {
        // Removing the named connections lets the next test's SetUp reuse the same names on a new
        // bus.
        QDBusConnection::disconnectFromBus("notifier-client");
        QDBusConnection::disconnectFromBus("notifier-service");
    }
    void startServer() {
        // The object is registered before the name is claimed, so no call can arrive by name
        // before anything answers it.
        ASSERT_TRUE(service_.registerVirtualObject("/org/freedesktop/Notifications", &server_));
        ASSERT_TRUE(service_.registerService("org.freedesktop.Notifications"));
    }

    std::unique_ptr<test::SessionBus> bus_;
    QDBusConnection client_{QString()};
    QDBusConnection service_{QString()};
    RecordingServer server_;
};

TEST_F(NotifierTest, TitleAndBodyArriveAsGiven) {
    startServer();
    Notifier notifier(client_, "quorvel");
    notifier.setUp();
    notifier.post("“Stick” is safe to unplug", std::nullopt);
    notifier.post("Couldn't eject “Photos”", std::string("The disk is in use & <busy>."));
    // Posts are asynchronous, so the event loop has to turn before the server has recorded them.
    ASSERT_TRUE(test::spinUntil(5, [&] { return server_.notes.size() == 2; }));

    const auto& first = server_.notes[0];
    // The Notify arguments are app name, replaces id, icon, summary, body, actions, hints and
    // timeout. Index 2 carries the name given to the constructor.
    ASSERT_EQ(first.size(), 8);
    EXPECT_EQ(first[0].toString(), "Quorvel");
    EXPECT_EQ(first[1].toUInt(), 0u);
    EXPECT_EQ(first[2].toString(), "quorvel");
    EXPECT_EQ(first[3].toString(), "“Stick” is safe to unplug");
    // A body given as nullopt is sent as an empty string.
    EXPECT_EQ(first[4].toString(), "");
    const auto hints = qdbus_cast<QVariantMap>(first[6]);
    EXPECT_EQ(hints.value("suppress-sound"), QVariant(true));

    const auto& second = server_.notes[1];
    EXPECT_EQ(second[3].toString(), "Couldn't eject “Photos”");
    // Without body-markup in the capabilities, '&' and '<' arrive unescaped.
    EXPECT_EQ(second[4].toString(), "The disk is in use & <busy>.");
}

TEST_F(NotifierTest, BodyIsEscapedForServersThatReadMarkup) {
    server_.capabilities = {"body", "body-markup"};
    startServer();
    Notifier notifier(client_);
    notifier.setUp();
    // Posting before the capabilities answer arrives could send the body unescaped.
    test::spinFor(0.3); // the capabilities answer
    notifier.post("Couldn't eject “Tom & Jerry”", std::string("<b>busy</b> & more"));
    ASSERT_TRUE(test::spinUntil(5, [&] { return server_.notes.size() == 1; }));
    EXPECT_EQ(server_.notes[0][3].toString(), "Couldn't eject “Tom & Jerry”");
    // Only the body is escaped; the summary at index 3 still arrives as given.
    EXPECT_EQ(server_.notes[0][4].toString(), "&lt;b&gt;busy&lt;/b&gt; &amp; more");
}

TEST_F(NotifierTest, WithoutAServerPostsAreDroppedQuietly) {
    Notifier notifier(client_);
    notifier.setUp();
    notifier.post("No drives to eject", std::nullopt);
    // The bus handles a connection's messages in order: once this answers, that post has been
    // routed (nowhere) before the server below exists.
    client_
        .asyncCall(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetId"))
        .waitForFinished();
    // A connection name that was never connected; setUp and post on it must fail quietly.
    Notifier offline(QDBusConnection(QString("not-connected")));
    offline.setUp();
    offline.post("Not connected", std::nullopt);
    startServer();
    // The first Notifier, whose earlier post found no server, must still reach the server now.
    // Exactly one note must arrive.
    notifier.post("After the server came", std::nullopt);
    ASSERT_TRUE(test::spinUntil(5, [&] { return server_.notes.size() == 1; }));
    EXPECT_EQ(server_.notes[0][3].toString(), "After the server came");
}

} // namespace
} // namespace quorvel
