/*
 * Unit tests for HotKey driven through a FakeBackend that appends "grab" and "release" to a Log
 * owned by the test and returns the answer set there. The Log also keeps the latest pressed and
 * settled callbacks, so a test can press the key or confirm a pending grab by calling them, and
 * can keep an older settled callback to send a late answer. Each test then compares the call
 * sequence and the registered and attempted flags.
 */
#include "App/Desktop/HotKey.h"

#include "tests/ui/app/EventLoop.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// Records the calls and lets the test answer pending grabs and press the key.
class FakeBackend : public HotKeyBackend {
public:
    struct Log {
        std::vector<std::string> calls;
        Grab answer = Grab::registered;
        std::function<void()> pressed;
        std::function<void(bool)> settled;
    };
    explicit FakeBackend(Log& log) : log_(log) {}
    // Each grab replaces the stored callbacks, so log.settled always answers the most recent grab.
    Grab grab(std::function<void()> pressed, std::function<void(bool)> settled) override {
        log_.calls.push_back("grab");
        log_.pressed = std::move(pressed);
        log_.settled = std::move(settled);
        return log_.answer;
    }
    void release() override { log_.calls.push_back("release"); }

private:
    // A reference, since HotKey owns the backend while the test owns the Log; the Log must outlive
    // the HotKey.
    Log& log_;
};

TEST(HotKey, ApplyReleasesTheKeyBeforeGrabbingAgainAndOffReleasesIt) {
    FakeBackend::Log log;
    HotKey key(std::make_unique<FakeBackend>(log));
    key.apply(true);
    // A second apply(true) releases the held key before grabbing again, which gives the middle
    // "release" in the expected calls.
    key.apply(true);
    EXPECT_TRUE(key.registered());
    EXPECT_TRUE(key.attempted());
    key.apply(false);
    EXPECT_FALSE(key.registered());
    EXPECT_FALSE(key.attempted());
    key.apply(false); // nothing held: nothing to release
    EXPECT_EQ(log.calls, (std::vector<std::string>{"grab", "release", "grab", "release"}));
}

TEST(HotKey, RefusedGrabLeavesAttemptedButNotRegisteredAndHoldsNothing) {
    FakeBackend::Log log;
    log.answer = HotKeyBackend::Grab::refused;
    HotKey key(std::make_unique<FakeBackend>(log));
    key.apply(true);
    EXPECT_TRUE(key.attempted());
    EXPECT_FALSE(key.registered());
    key.apply(false);
    // A refused grab holds nothing, so apply(false) sends no release.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"grab"}));
}

TEST(HotKey, RetryAsksAgainOnlyForARefusedKey) {
    FakeBackend::Log log;
    log.answer = HotKeyBackend::Grab::refused;
    HotKey key(std::make_unique<FakeBackend>(log));
    key.retryRefused(); // never switched on: nothing to ask for
    EXPECT_TRUE(log.calls.empty());
    key.apply(true);
    ASSERT_FALSE(key.registered());
    // The other program let go: the next retry gets the key.
    log.answer = HotKeyBackend::Grab::registered;
    key.retryRefused();
    EXPECT_TRUE(key.registered());
    key.retryRefused(); // held: left alone
    EXPECT_EQ(log.calls, (std::vector<std::string>{"grab", "grab"}));
    // Pending (a portal that answers later): not asked twice.
    log.answer = HotKeyBackend::Grab::pending;
    key.apply(true);
    key.retryRefused();
    // apply(true) over a registered key releases and grabs anew, now pending; the retry after it
    // asks nothing, as a pending key is not a refused one.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"grab", "grab", "release", "grab"}));
    key.apply(false);
    key.retryRefused();
    // Off clears attempted, and the retry after it sends no grab.
    EXPECT_FALSE(key.attempted());
}

TEST(HotKey, PendingGrabTurnsRegisteredOnlyWhenConfirmedForTheLatestApply) {
    FakeBackend::Log log;
    log.answer = HotKeyBackend::Grab::pending;
    HotKey key(std::make_unique<FakeBackend>(log));
    int changes = 0;
    QObject::connect(&key, &HotKey::changed, [&] { ++changes; });

    key.apply(true);
    EXPECT_FALSE(key.registered()) << "a key the portal has not confirmed may not fire";
    auto firstAnswer = log.settled;
    firstAnswer(true);
    EXPECT_TRUE(key.registered());

    key.apply(true);
    // firstAnswer belongs to the earlier grab; only log.settled, the latest one, can change the
    // state.
    firstAnswer(true); // an answer to the earlier registration changes nothing
    EXPECT_FALSE(key.registered());
    log.settled(false);
    EXPECT_FALSE(key.registered());
    EXPECT_TRUE(key.attempted());
    EXPECT_EQ(changes, 4); // two applies, two answers that counted
}

TEST(HotKey, PressRunsTheActionOnTheNextTurnOfTheEventLoop) {
    FakeBackend::Log log;
    HotKey key(std::make_unique<FakeBackend>(log));
    key.apply(true);
    // Without an action a press does nothing, and spinning the loop runs nothing queued by it.
    log.pressed(); // no action yet: nothing happens
    test::spinFor(0.05);

    int runs = 0;
    key.setAction([&] { ++runs; });
    log.pressed();
    EXPECT_EQ(runs, 0) << "ran inside the backend's event handling";
    // The action is queued rather than called from the backend's callback, so it runs only when
    // the event loop turns.
    EXPECT_TRUE(test::spinUntil(2, [&] { return runs == 1; }));
}

TEST(HotKey, SessionKindPicksTheBackend) {
    using S = HotKey::Session;
    struct Case {
        const char* sessionType;
        const char* waylandDisplay;
        const char* display;
        S expected;
    };
    // A wayland session type or a WAYLAND_DISPLAY wins over DISPLAY; a tty session with empty
    // variables and no variables at all both give none.
    const Case cases[] = {
        {"x11", nullptr, ":0", S::x11},           {nullptr, nullptr, ":0", S::x11},
        {"wayland", nullptr, ":0", S::wayland}, // XWayland's DISPLAY is no global key
        {nullptr, "wayland-0", ":0", S::wayland}, {"tty", "", "", S::none},
        {nullptr, nullptr, nullptr, S::none},
    };
    // The streamed triple names a failing case, with "-" for each null.
    for (const auto& c : cases)
        EXPECT_EQ(HotKey::sessionKind(c.sessionType, c.waylandDisplay, c.display), c.expected)
            << (c.sessionType ? c.sessionType : "-") << " "
            << (c.waylandDisplay ? c.waylandDisplay : "-") << " " << (c.display ? c.display : "-");
}

} // namespace
} // namespace quorvel
