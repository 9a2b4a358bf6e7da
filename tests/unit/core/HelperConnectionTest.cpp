/*
 * Tests HelperConnection, which sends each request over a channel opened from a Transport and
 * waits for the answer through an injected Waiter with a per-request time-out. When nothing usable
 * comes back, each request returns a fixed fallback. It also tests SystemdRegistry, which maps
 * systemctl output to a State and switches the socket unit through pkexec. The fakes record every
 * opened channel, the request text, the callbacks and each time-out asked for, so the tests can
 * inspect what was sent and fire late callbacks. Every test builds fresh connections over the
 * fixture's shared fakes, so the records pile up across calls within one test.
 */
#include "Core/HelperConnection.h"

#include "Shared/HelperProtocol.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace quorvel {
namespace {

using State = HelperConnection::State;

// A connection that answers as the test says: not at all, at once, or from another thread.
class FakeChannel : public HelperConnection::Channel {
public:
    // silent never calls back, so only the waiter ends the call. replyThenError fires both
    // callbacks in that order to show the first one wins. errorFromThread fires onError about 50
    // ms later from a worker thread.
    enum class Mode { silent, reply, error, replyThenError, errorFromThread };

    FakeChannel(Mode mode, std::string reply) : mode_(mode), reply_(std::move(reply)) {}
    // Joining here keeps the worker thread from outliving the channel; the thread holds only its
    // own copy of onError.
    ~FakeChannel() override {
        if (worker_.joinable())
            worker_.join();
    }

    // The request, time-out and both callbacks are kept so a test can decode what was sent or fire
    // the callbacks after the connection has given up.
    void send(std::string request, double timeout, std::function<void(std::string)> onReply,
              std::function<void()> onError) override {
        request_ = std::move(request);
        timeout_ = timeout;
        onReply_ = onReply;
        onError_ = onError;
        switch (mode_) {
        case Mode::silent:
            break;
        case Mode::reply:
            onReply(reply_);
            break;
        case Mode::error:
            onError();
            break;
        case Mode::replyThenError:
            onReply(reply_);
            onError();
            break;
        case Mode::errorFromThread:
            // The sleep lets the connection start waiting first, so the error has to wake a wait
            // that is already blocked.
            worker_ = std::thread([onError] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                onError();
            });
            break;
        }
    }
    // Only records that the connection dropped the channel; the tests check this after a time-out.
    void invalidate() override { invalidated_ = true; }

    std::string request_;
    double timeout_ = 0;
    std::function<void(std::string)> onReply_;
    std::function<void()> onError_;
    std::atomic<bool> invalidated_ = false;

private:
    Mode mode_;
    std::string reply_;
    std::thread worker_;
};

class FakeTransport : public HelperConnection::Transport {
public:
    FakeChannel::Mode mode = FakeChannel::Mode::silent;
    std::string reply;
    std::vector<std::shared_ptr<FakeChannel>> opened;

    // Each call gets a new channel with the transport's current mode and reply, appended in order,
    // so opened.size() counts the requests that reached the transport.
    std::shared_ptr<HelperConnection::Channel> open() override {
        opened.push_back(std::make_shared<FakeChannel>(mode, reply));
        return opened.back();
    }
};

class FakeRegistry : public HelperConnection::Registry {
public:
    State current = State::on;
    std::optional<std::string> enableError, disableError;
    State stateAfterEnable = State::on;
    int enables = 0, disables = 0;

    State state() const override { return current; }
    // current moves to stateAfterEnable before enableError is returned, so a test can see the
    // state change even when enable reports an error.
    std::optional<std::string> enable() override {
        ++enables;
        current = stateAfterEnable;
        return enableError;
    }
    // Unlike enable, this leaves current unchanged.
    std::optional<std::string> disable() override {
        ++disables;
        return disableError;
    }
};

// Records the time-out each call waits for. `realLimit` is how long it really waits for an
// answer: 0 checks only whether one has already come.
struct RecordingWaiter {
    double realLimit = 0;
    std::vector<double> timeouts;
    std::vector<bool> answered;

    // waitUpTo(limit) reports whether an answer came within limit seconds. The connection's
    // requested time-out is only recorded, while realLimit is what is actually waited. With the
    // default 0, a silent channel yields false at once, so time-out tests finish without sleeping.
    HelperConnection::Waiter function() {
        return [this](const std::function<bool(double)>& waitUpTo, double timeout) {
            timeouts.push_back(timeout);
            answered.push_back(waitUpTo(realLimit));
            return answered.back();
        };
    }
};

class HelperConnectionTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
    RecordingWaiter waiter;

    // Builds a new connection over the same fakes, so several calls in one test share the opened
    // and waiter records.
    HelperConnection connection() {
        return HelperConnection({transport, registry, waiter.function()});
    }
    // A decode failure is recorded as a non-fatal failure, and a default request is returned so
    // the caller's comparison fails instead of crashing.
    HelperRequest sentRequest(size_t index = 0) {
        auto decoded = HelperProtocol::decodeRequest(transport->opened.at(index)->request_);
        EXPECT_TRUE(decoded.ok()) << decoded.error;
        return decoded.value.value_or(HelperRequest{});
    }
};

// Only pid and startTime vary between tests; name and uid are fixed.
ProcessDetails detailsOf(int32_t pid, uint64_t startTime) {
    ProcessDetails details;
    details.pid = pid;
    details.name = "updatedb";
    details.uid = 0;
    details.startTime = startTime;
    return details;
}

// Each request, unanswered: its own time-out, its fixed fallback, and the connection dropped.
TEST_F(HelperConnectionTest, EachRequestFallsBackAfterItsTimeout) {
    struct Case {
        const char* name;
        double timeout;
        std::function<bool(const HelperConnection&)> answersFallback;
    };
    // Time-outs in seconds: version 10, scan, scanRaw and terminate 25, setSpotlight 35.
    const Case cases[] = {
        {"version", 10.0, [](const HelperConnection& c) { return !c.version(); }},
        {"scan", 25.0, [](const HelperConnection& c) { return !c.scan({"/media/A"}); }},
        {"scanRaw", 25.0, [](const HelperConnection& c) { return !c.scanRaw({"/media/A"}); }},
        {"setSpotlight", 35.0,
         [](const HelperConnection& c) {
             return c.setSpotlight(false, "/media/A") ==
                    std::pair<bool, std::string>(false, "The helper didn't answer.");
         }},
        {"terminate", 25.0,
         [](const HelperConnection& c) {
             return !c.terminate(detailsOf(42, 7), 15, {"/media/A"});
         }},
    };
    // The records are cleared per case, so the size checks count only that case's single request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport->opened.clear();
        waiter.timeouts.clear();
        EXPECT_TRUE(c.answersFallback(connection()));
        // Exactly one wait per request shows the connection does not retry after a time-out.
        ASSERT_EQ(waiter.timeouts.size(), 1u);
        EXPECT_EQ(waiter.timeouts[0], c.timeout);
        ASSERT_EQ(transport->opened.size(), 1u);
        // After the time-out, the channel must have been invalidated.
        EXPECT_TRUE(transport->opened[0]->invalidated_);
    }
}

TEST_F(HelperConnectionTest, ReplyThatComesAfterTheTimeoutIsIgnored) {
    // The channel is silent and realLimit is 0, so this returns the fallback at once and leaves
    // the channel's callbacks stored.
    const auto answer = connection().setSpotlight(true, "/media/A");
    EXPECT_EQ(answer.second, "The helper didn't answer.");
    // The helper answers late: nothing is woken and nothing breaks.
    auto& channel = *transport->opened.at(0);
    // Both late callbacks fire after the call has returned; the answer already given must stay the
    // fallback.
    channel.onReply_(HelperProtocol::encodeReply(OkReply{true, "Indexing enabled."}));
    channel.onError_();
    EXPECT_FALSE(answer.first);
}

TEST_F(HelperConnectionTest, FirstAnswerWinsOverALaterErrorAndTimeout) {
    transport->mode = FakeChannel::Mode::replyThenError;
    transport->reply = HelperProtocol::encodeReply(VersionReply{"0.9.0 (2)"});
    // The reply comes inside send, before the error, so the version is kept.
    EXPECT_EQ(connection().version(), "0.9.0 (2)");
    // true means the waiter found the reply already there with a zero limit.
    EXPECT_TRUE(waiter.answered.at(0));
}

TEST_F(HelperConnectionTest, ConnectionErrorAnswersBeforeTheTimeout) {
    transport->mode = FakeChannel::Mode::errorFromThread;
    // The error arrives about 50 ms later, far inside this bound.
    waiter.realLimit = 60; // a generous bound; the error must end the wait, not this
    EXPECT_FALSE(connection().terminate(detailsOf(42, 7), 15, {"/media/A"}));
    ASSERT_EQ(waiter.answered.size(), 1u);
    // true shows the error woke the wait, not the 60 s limit, while the result is still the
    // fallback.
    EXPECT_TRUE(waiter.answered[0]);
    EXPECT_EQ(waiter.timeouts[0], 25.0);
}

TEST_F(HelperConnectionTest, RepliesBecomeAnswers) {
    struct Case {
        const char* name;
        std::string reply;
        std::function<void(const HelperConnection&)> check;
    };
    // Each case gives one encoded reply and the call that must read it. An empty scan output
    // counts as an answer, but a refusal does not.
    const Case cases[] = {
        {"scan output", HelperProtocol::encodeReply(ScanReply{"p42\ncupdatedb\n", std::nullopt}),
         [](const HelperConnection& c) { EXPECT_EQ(c.scanRaw({"/media/A"}), "p42\ncupdatedb\n"); }},
        {"empty scan output is an answer", HelperProtocol::encodeReply(ScanReply{"", std::nullopt}),
         [](const HelperConnection& c) { EXPECT_EQ(c.scan({"/media/A"}), ""); }},
        {"scan refusal is no answer",
         HelperProtocol::encodeReply(ScanReply{std::nullopt, "That isn't a mounted drive."}),
         [](const HelperConnection& c) { EXPECT_EQ(c.scan({"/"}), std::nullopt); }},
        {"switch passes flag and message",
         HelperProtocol::encodeReply(OkReply{false, "not a mounted drive"}),
         [](const HelperConnection& c) {
             EXPECT_EQ(c.setSpotlight(false, "/media/A"),
                       (std::pair<bool, std::string>(false, "not a mounted drive")));
         }},
        {"terminate keeps only the flag", HelperProtocol::encodeReply(OkReply{true, ""}),
         [](const HelperConnection& c) {
             EXPECT_TRUE(c.terminate(detailsOf(42, 7), 9, {"/media/A"}));
         }},
        {"malformed reply is no answer", "{\"version\":3}",
         [](const HelperConnection& c) { EXPECT_EQ(c.version(), std::nullopt); }},
    };
    // In reply mode, onReply runs inside send, so every case is answered before the wait begins.
    transport->mode = FakeChannel::Mode::reply;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport->reply = c.reply;
        c.check(connection());
    }
}

TEST_F(HelperConnectionTest, TerminateSendsTheStartTimeOfTheDetailsGiven) {
    // error mode ends the call at once; only the request text matters here.
    transport->mode = FakeChannel::Mode::error;
    connection().terminate(detailsOf(4242, 1700000000123456), 9, {"/media/A", "/media/B"});
    // pid, the full 64-bit start time, the number and both paths must reach the request unchanged
    // and in the order given.
    EXPECT_EQ(sentRequest(), HelperRequest(TerminateRequest{
                                 4242, 1700000000123456, 9, {"/media/A", "/media/B"}, 0}));
}

TEST_F(HelperConnectionTest, ScanAsksOnlyWhileOnAndScanRawAlways) {
    // In these two states scan answers nullopt without opening any channel.
    for (State state : {State::off, State::unavailable}) {
        SCOPED_TRACE(std::string(HelperConnection::caseName(state)));
        registry->current = state;
        EXPECT_EQ(connection().scan({"/media/A"}), std::nullopt);
        EXPECT_TRUE(transport->opened.empty());
    }
    // scanRaw ignores the registry and sends even while off.
    transport->mode = FakeChannel::Mode::error;
    registry->current = State::off;
    connection().scanRaw({"/media/A"});
    ASSERT_EQ(transport->opened.size(), 1u);
    EXPECT_EQ(sentRequest(), HelperRequest(ScanRequest{{"/media/A"}}));
}

// A machine out of threads: the socket's worker cannot start, so every request answers its
// fallback at once (the error, not the time-out) and nothing escapes to the caller's thread.
TEST(HelperConnectionThreadsTest, NoThreadForTheSocketAnswersTheFallbackAtOnce) {
    // The threadsafe style re-runs the test binary for the child before the lambda runs, so the
    // limit on threads applies only there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto withoutThreads = [] {
        // Exit code 2 makes the EXPECT_EXIT fail when threads cannot be forbidden, rather than
        // testing with threads still available.
        if (!test::forbidThreads())
            ::_exit(2);
        bool waited = false;
        // The socket and helper paths do not exist, and the registry is null because only requests
        // are made.
        HelperConnection connection(
            {std::make_shared<HelperConnection::SocketTransport>("/no/helper.sock", "/no/helper"),
             nullptr, [&waited](const std::function<bool(double)>& waitUpTo, double) {
                 // waited becomes true if any zero-limit check finds no answer yet, meaning the
                 // failure had not already been reported when the wait began.
                 waited = waited || !waitUpTo(0);
                 return true;
             }});
        const bool fallbacks =
            !connection.version() && !connection.scanRaw({"/media/A"}) &&
            connection.setSpotlight(false, "/media/A") ==
                std::pair<bool, std::string>(false, std::string(HelperConnection::noAnswer)) &&
            !connection.terminate(detailsOf(42, 7), 15, {"/media/A"});
        ::_exit(fallbacks && !waited ? 0 : 1);
    };
    EXPECT_EXIT(withoutThreads(), ::testing::ExitedWithCode(0), "");
}

TEST_F(HelperConnectionTest, RegisterReadsTheStateAfresh) {
    registry->current = State::off;
    registry->stateAfterEnable = State::on;
    registry->enableError = "Request dismissed";
    // registerHelper(true) leads to enable, and the state returned is read after it: on, even
    // though enable reported an error.
    const auto [state, error] = connection().registerHelper(true);
    EXPECT_EQ(state, State::on);
    EXPECT_EQ(error, "Request dismissed");
    // unregister passes on disable's result and calls it exactly once.
    EXPECT_EQ(connection().unregister(), std::nullopt);
    EXPECT_EQ(registry->disables, 1);
}

// systemctl's answers, as a fake runner gives them, mapped to the state.
TEST(HelperSystemdRegistryTest, StateFollowsSystemctl) {
    struct Case {
        const char* name;
        bool systemdRuns;
        std::string isEnabled;
        std::string isActive;
        bool unitShipped;
        State expected;
    };
    // Without systemd the state is unavailable whatever systemctl says. With systemd it is on only
    // when enabled and active. An unknown unit is off if the unit file is shipped and unavailable
    // if not.
    const Case cases[] = {
        {"no systemd", false, "enabled\n", "active\n", true, State::unavailable},
        {"enabled and listening", true, "enabled\n", "active\n", true, State::on},
        {"enabled, socket stopped", true, "enabled\n", "inactive\n", true, State::off},
        {"disabled", true, "disabled\n", "inactive\n", true, State::off},
        {"masked", true, "masked\n", "inactive\n", true, State::off},
        {"unknown unit, shipped", true, "", "", true, State::off},
        {"unknown unit, not shipped", true, "not-found\n", "", false, State::unavailable},
    };
    // TempDir exists; adding a missing name gives an absent path, so whether systemd runs and
    // whether the unit is shipped depend only on which path exists.
    const std::string here = ::testing::TempDir();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::string>> calls;
        HelperConnection::SystemdRegistry::Config config;
        config.systemctlPath = "/bin/sh"; // any executable stands in
        config.systemdRuntimeDir = c.systemdRuns ? here : here + "/no-such-folder";
        config.shippedUnitPath = c.unitShipped ? here : here + "/no-such-unit";
        // is-enabled gets isEnabled and every other query gets isActive, always with status 0.
        config.run = [&](const std::string&, const std::vector<std::string>& args, double) {
            calls.push_back(args);
            Subprocess::Result r;
            r.status = 0;
            r.stdout = args.at(0) == "is-enabled" ? c.isEnabled : c.isActive;
            return r;
        };
        EXPECT_EQ(HelperConnection::SystemdRegistry(config).state(), c.expected);
        // Every systemctl call must name the socket unit as its second argument.
        for (const auto& args : calls)
            EXPECT_EQ(args.at(1), "quorvel-helper.socket");
    }
}

TEST(HelperSystemdRegistryTest, SwitchingGoesThroughPkexecAndReportsItsError) {
    std::vector<std::string> seen;
    Subprocess::Result answer;
    HelperConnection::SystemdRegistry::Config config;
    const std::string here = ::testing::TempDir();
    config.systemctlPath = "/bin/sh"; // any executable stands in
    config.systemdRuntimeDir = here;
    config.shippedUnitPath = here;
    // seen is replaced on each run: first the program, then its arguments, so seen[1] is the
    // systemctl path that pkexec runs.
    config.run = [&](const std::string& path, const std::vector<std::string>& args, double) {
        seen = {path};
        seen.insert(seen.end(), args.begin(), args.end());
        return answer;
    };
    HelperConnection::SystemdRegistry registry(config);

    answer.status = 0;
    EXPECT_EQ(registry.enable(), std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::string>{"/usr/bin/pkexec", "/bin/sh", "enable", "--now",
                                              "quorvel-helper.socket"}));

    answer.status = 126;
    answer.stderr = "Error executing command as another user: Not authorized\n";
    // With status 126, the error is stderr with its trailing newline removed.
    EXPECT_EQ(registry.disable(), "Error executing command as another user: Not authorized");
    EXPECT_EQ(seen.at(2), "disable");

    answer.stderr.clear();
    // Without stderr, the message is built from the program path and the exit status.
    EXPECT_EQ(registry.disable(), "/usr/bin/pkexec ended with status 126");
}

// Nothing to switch: no password prompt, at once a reason the user can act on.
TEST(HelperSystemdRegistryTest, UnavailableAnswersWithTheReasonWithoutPkexec) {
    const std::string here = ::testing::TempDir();
    struct Case {
        const char* name;
        bool systemdRuns;
        bool unitShipped;
        const char* reason;
    } const cases[] = {
        {"no systemd", false, true, "systemd is not running on this system"},
        {"units not installed", true, false, "the helper's units are not installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> programs;
        HelperConnection::SystemdRegistry::Config config;
        config.systemctlPath = "/bin/sh";
        config.systemdRuntimeDir = c.systemdRuns ? here : here + "/no-such-folder";
        config.shippedUnitPath = c.unitShipped ? here : here + "/no-such-unit";
        // Every query answers not-found with status 0, so the state depends only on the two paths.
        config.run = [&](const std::string& path, const std::vector<std::string>&, double) {
            programs.push_back(path);
            Subprocess::Result r;
            r.status = 0;
            r.stdout = "not-found\n";
            return r;
        };
        auto registry = std::make_shared<HelperConnection::SystemdRegistry>(config);
        // No transport and an empty waiter are given, since only the registry is used.
        HelperConnection connection(HelperConnection::Dependencies{nullptr, registry, {}});
        const auto [state, error] = connection.registerHelper(false);
        EXPECT_EQ(state, HelperConnection::State::unavailable);
        ASSERT_TRUE(error);
        EXPECT_THAT(*error, ::testing::HasSubstr(c.reason));
        // disable on an unavailable unit returns the same reason as registerHelper.
        EXPECT_EQ(registry->disable(), error);
        // The runner may still be called for systemctl queries; the check is that pkexec is never
        // started.
        for (const auto& program : programs)
            EXPECT_NE(program, "/usr/bin/pkexec");
    }
}

} // namespace
} // namespace quorvel
