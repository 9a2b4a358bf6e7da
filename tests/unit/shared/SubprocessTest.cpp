#include "Shared/Subprocess.h"

#include "Shared/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace quorvel;

namespace {

// Kills a leftover process when the test ends, however it ends.
struct KillOnExit {
    pid_t pid = 0;
    ~KillOnExit() {
        if (pid > 0)
            ::kill(pid, SIGKILL);
    }
};

// A child that cannot be reaped after SIGKILL, as one stuck in the kernel: a process of the test
// traces it and never waits for it, and a traced child's end is told to its tracer alone. Ending
// the tracer hands the child back to its parent.
class Unreapable {
public:
    // Traces the process whose pid `pidFile` names once it is there; false when tracing is not
    // allowed here.
    bool trace(const std::string& pidFile, std::string* why) {
        for (int i = 0; i < 500 && target_ <= 0; ++i) {
            std::ifstream(pidFile) >> target_;
            if (target_ <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (target_ <= 0)
            return *why = "the child never wrote its pid", false;
        int ends[2];
        if (::pipe(ends) != 0)
            return *why = "pipe", false;
        UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
        tracer_ = ::fork();
        if (tracer_ == 0) {
            const char ok = ::ptrace(PTRACE_SEIZE, target_, nullptr, nullptr) == 0 ? 'y' : 'n';
            [[maybe_unused]] const auto sent = ::write(writeEnd.get(), &ok, 1);
            for (;;)
                ::pause();
        }
        writeEnd.reset();
        char ok = 'n';
        const bool told = ::read(readEnd.get(), &ok, 1) == 1;
        if (!told || ok != 'y')
            return *why = "this process may not trace another", false;
        return true;
    }
    pid_t target() const { return target_; }
    // The child may be reaped from now on.
    void release() {
        if (tracer_ > 0) {
            ::kill(tracer_, SIGKILL);
            ::waitpid(tracer_, nullptr, 0);
            tracer_ = -1;
        }
    }
    // Still traced, the child is unreaped and its pid still its own.
    ~Unreapable() {
        if (tracer_ > 0 && target_ > 0)
            ::kill(target_, SIGKILL);
        release();
    }

private:
    pid_t target_ = -1;
    pid_t tracer_ = -1;
};

// Gone for good: reaped, not only ended.
bool reapedWithin(pid_t pid, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(Subprocess, ExitCodeAndOutput) {
    const auto r = Subprocess::runBlocking("/bin/sh", {"-c", "printf a; printf b >&2; exit 3"}, 5);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.stdout, "a");
    EXPECT_EQ(r.stderr, "b");
    EXPECT_EQ(r.combined(), "ab");
    EXPECT_FALSE(r.timedOut);
}

TEST(Subprocess, ArgumentsPassUnchangedWithoutShell) {
    const auto r = Subprocess::runBlocking(
        "/usr/bin/printf", {"%s|", "a b", "$HOME", "*", "; echo no", "", "\"q\""}, 5);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.stdout, "a b|$HOME|*|; echo no||\"q\"|");
}

TEST(Subprocess, RootFolderNullInputAndInheritedEnvironment) {
    ASSERT_EQ(::setenv("QUORVEL_SUBPROCESS_TEST", "inherited", 1), 0);
    const auto r = Subprocess::runBlocking(
        "/bin/sh", {"-c", "pwd; readlink /proc/$$/fd/0; cat; echo \"$QUORVEL_SUBPROCESS_TEST\""},
        10);
    ::unsetenv("QUORVEL_SUBPROCESS_TEST");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.stdout, "/\n/dev/null\ninherited\n");
}

TEST(Subprocess, CannotStart) {
    for (const char* path : {"/nonexistent/quorvel-no-such-program", "/etc/hostname", "/"}) {
        const auto r = Subprocess::runBlocking(path, {"x"}, 5);
        EXPECT_EQ(r.status, -1) << path;
        EXPECT_EQ(r.stdout, "") << path;
        EXPECT_FALSE(r.stderr.empty()) << path;
        EXPECT_FALSE(r.timedOut) << path;
    }
}

TEST(Subprocess, TimeOutTerminatesChild) {
    const auto r = Subprocess::runBlocking("/bin/sh", {"-c", "echo started; exec sleep 60"}, 2);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, SIGTERM);
    EXPECT_EQ(r.stdout, "started\n"); // what it wrote before the deadline is kept
}

TEST(Subprocess, ZeroTimeOutTerminatesAtFirstPoll) {
    const auto r = Subprocess::runBlocking("/bin/sleep", {"60"}, 0);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, SIGTERM);
}

TEST(Subprocess, ChildIgnoringTerminationIsKilled) {
    // sleep keeps the ignored SIGTERM across exec; only the SIGKILL after the grace ends it. The
    // time-out leaves the shell ample time to set the trap on a loaded machine.
    const auto r = Subprocess::runBlocking("/bin/sh", {"-c", "trap '' TERM; exec sleep 60"}, 2);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, SIGKILL);
}

TEST(Subprocess, DescendantHoldingPipesIsNotWaitedFor) {
    // The background sleep inherits both pipes and outlives its parent.
    const auto r = Subprocess::runBlocking("/bin/sh", {"-c", "sleep 60 & echo $!; exit 4"}, 30);
    KillOnExit descendant{std::atoi(r.stdout.c_str())};
    EXPECT_EQ(r.status, 4);
    EXPECT_FALSE(r.timedOut);
    ASSERT_GT(descendant.pid, 1);
    // Still alive: the runner returned without waiting for the pipes to close.
    EXPECT_EQ(::kill(descendant.pid, 0), 0);
}

TEST(Subprocess, MegabytesOnBothPipesAreReadCompletely) {
    // Both writers run at once, so either pipe fills while the other is being written.
    const auto r = Subprocess::runBlocking(
        "/bin/sh",
        {"-c", "(yes a | head -c 5000000) & (yes bb | head -c 3000000 >&2) & wait; echo end >&2"},
        60);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timedOut);
    ASSERT_EQ(r.stdout.size(), 5000000u);
    ASSERT_EQ(r.stderr.size(), 3000004u);
    EXPECT_EQ(r.stdout.find_first_not_of("a\n"), std::string::npos);
    EXPECT_EQ(r.stderr.find_first_not_of("b\n"), r.stderr.size() - 4);
    EXPECT_TRUE(r.stderr.ends_with("end\n"));
}

TEST(Subprocess, InvalidUtf8IsRepaired) {
    const auto r =
        Subprocess::runBlocking("/usr/bin/printf", {"ok\\377\\303\\251\\342\\202 end"}, 5);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.stdout, "ok\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD end");
}

// The status alone cannot tell a signal from an exit code of the same number.
TEST(Subprocess, SignalledChildReportsSignalNumber) {
    const auto r = Subprocess::runBlocking("/bin/sh", {"-c", "kill -HUP $$"}, 5);
    EXPECT_EQ(r.status, SIGHUP);
    EXPECT_TRUE(r.signaled);
    EXPECT_FALSE(r.timedOut);
    const auto exited = Subprocess::runBlocking("/bin/sh", {"-c", "exit 1"}, 5);
    EXPECT_EQ(exited.status, SIGHUP);
    EXPECT_FALSE(exited.signaled);
}

TEST(Subprocess, StreamingHandsOverOutputWhileTheChildRuns) {
    // The child goes on only once the first piece has been handed over: a runner that kept the
    // output until the end would wait for the time-out.
    const std::string flag = "/tmp/quorvel-stream-" + std::to_string(::getpid());
    std::string seen;
    const auto r = Subprocess::runStreaming(
        "/bin/sh",
        {"-c", "printf first; while [ ! -e '" + flag + "' ]; do sleep 0.02; done; printf second"},
        30, [&](std::string_view bytes) {
            seen += bytes;
            if (seen == "first")
                std::fclose(std::fopen(flag.c_str(), "w"));
        });
    std::remove(flag.c_str());
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(seen, "firstsecond");
    EXPECT_EQ(r.stdout, ""); // handed over, not kept

    // The same time-out and termination as the collecting form; raw bytes, not repaired.
    std::string raw;
    const auto cut = Subprocess::runStreaming("/bin/sh", {"-c", "printf 'x\\377'; exec sleep 60"},
                                              0.5, [&](std::string_view bytes) { raw += bytes; });
    EXPECT_TRUE(cut.timedOut);
    EXPECT_TRUE(cut.signaled);
    EXPECT_EQ(cut.status, SIGTERM);
    EXPECT_EQ(raw, "x\xff");
}

// A child that writes without end is ended once its output passes the size asked for; what is
// kept is exactly that much, and standard error is not counted.
TEST(Subprocess, OutputBeyondTheLimitEndsTheChild) {
    const auto r = Subprocess::runBlockingUpTo(
        "/bin/sh", {"-c", "printf warning >&2; exec yes line"}, 60, 100000);
    EXPECT_TRUE(r.stdoutCut);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.stdout.size(), 100000u);
    EXPECT_EQ(r.stderr, "warning");

    const auto exact =
        Subprocess::runBlockingUpTo("/usr/bin/head", {"-c", "100", "/dev/zero"}, 60, 100);
    EXPECT_FALSE(exact.stdoutCut);
    EXPECT_EQ(exact.status, 0);
    EXPECT_EQ(exact.stdout.size(), 100u);
}

// A child started now is read later, and its time limit counts from its start; one dropped
// unread is ended and reaped, never left running.
TEST(Subprocess, ChildStartedAheadIsReadLaterOrEnded) {
    auto early = Subprocess::Child::start("/bin/sh", {"-c", "echo $$; sleep 0.3; echo done"});
    ::usleep(100'000);
    const auto r = early.finish(30, Subprocess::noLimit, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.stdout.find("done"), std::string::npos);

    std::string told;
    pid_t pid = 0;
    {
        auto dropped = Subprocess::Child::start("/bin/sh", {"-c", "echo $$; exec sleep 60"});
        auto moved = std::move(dropped); // the one moved from owns nothing
        ::usleep(100'000);
        told = Subprocess::runBlocking(
                   "/bin/sh", {"-c", "pgrep -x -P " + std::to_string(::getpid()) + " sleep"}, 10)
                   .stdout;
        pid = static_cast<pid_t>(std::atoi(told.c_str()));
    }
    ASSERT_GT(pid, 0) << told;
    EXPECT_NE(::kill(pid, 0), 0) << "still there: " << pid; // gone, and reaped
    EXPECT_EQ(errno, ESRCH);

    auto late = Subprocess::Child::start("/bin/sh", {"-c", "exec sleep 60"});
    ::usleep(300'000);
    const auto cut = late.finish(0.2, Subprocess::noLimit, {});
    EXPECT_TRUE(cut.timedOut);

    const auto missing = Subprocess::Child::start("/nonexistent/quorvel-no-such-program", {})
                             .finish(5, Subprocess::noLimit, {});
    EXPECT_EQ(missing.status, -1);
    EXPECT_FALSE(missing.stderr.empty());
}

// A child that SIGKILL does not end holds neither the one finishing it nor the one dropping it:
// after the kill and a short grace they answer without it, and the background reaper reaps it
// once it can be reaped.
TEST(Subprocess, AChildThatCannotBeReapedHoldsNobody) {
    const std::string pidFile = "/tmp/quorvel-unreapable-" + std::to_string(::getpid());
    const std::vector<std::string> script = {"-c", "echo $$ > " + pidFile + "; exec sleep 60"};
    for (const bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "dropped" : "finished");
        std::remove(pidFile.c_str());
        auto child = Subprocess::Child::start("/bin/sh", script);
        Unreapable stuck;
        std::string why;
        if (!stuck.trace(pidFile, &why))
            GTEST_SKIP() << why;
        auto done = std::async(std::launch::async, [&child, dropped] {
            if (dropped) {
                Subprocess::Child gone = std::move(child);
                return Subprocess::Result{};
            }
            return child.finish(0.2, Subprocess::noLimit, {});
        });
        // Without a bound this would wait for as long as the tracer lives.
        const bool answered = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        stuck.release();
        ASSERT_TRUE(answered);
        const auto r = done.get();
        if (!dropped) {
            EXPECT_TRUE(r.timedOut);
            EXPECT_EQ(r.status, -1); // its end is not known
        }
        EXPECT_TRUE(reapedWithin(stuck.target(), 30)) << "left unreaped: " << stuck.target();
    }
    std::remove(pidFile.c_str());
}

// The child's open-file limit is lowered, never raised; the limit it may go up to stays.
TEST(Subprocess, DescriptorLimitIsLoweredForTheChild) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    const std::vector<std::string> script = {"-c", "sleep 0.2; ulimit -n; ulimit -H -n"};
    const auto lowered =
        Subprocess::runBlockingUpTo("/bin/sh", script, 10, Subprocess::noLimit, {}, 64);
    const auto expected =
        std::to_string(std::min<rlim_t>(own.rlim_cur, 64)) + "\n" +
        (own.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(own.rlim_max)) +
        "\n";
    EXPECT_EQ(lowered.stdout, expected);
    const auto unchanged = Subprocess::runBlockingUpTo("/bin/sh", script, 10, Subprocess::noLimit,
                                                       {}, RLIM_INFINITY - 1);
    EXPECT_EQ(unchanged.stdout.substr(0, unchanged.stdout.find('\n')),
              own.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_cur));
}

TEST(Subprocess, AsynchronousRunsConcurrently) {
    std::vector<Subprocess::Running> runs;
    for (int i = 0; i < 8; ++i)
        runs.push_back(
            Subprocess::run("/bin/sh", {"-c", "sleep 0.2; echo " + std::to_string(i)}, 30));
    runs.push_back(Subprocess::run("/nonexistent/quorvel-no-such-program", {}, 5));
    for (int i = 0; i < 8; ++i) {
        const auto r = runs[i].get();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.stdout, std::to_string(i) + "\n");
    }
    EXPECT_EQ(runs.back().get().status, -1);
}

} // namespace
