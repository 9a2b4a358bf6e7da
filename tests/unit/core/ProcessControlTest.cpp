/*
 * Checks that ProcessControl refuses to act on the wrong process. Each test builds one from a
 * process inspector, a list of mount paths, an optional terminate function standing in for the
 * helper link, and a window closer. The inspector is usually a fake primed with readings through
 * set. The test then calls isSameProcess, signal, isAlive, quitApp or stopWexelServer. Real forked
 * children that only pause give signal something to hit, and waitpid shows afterwards what reached
 * them. One test needs root, because it places a new process at a chosen pid.
 */
#include "Core/ProcessControl.h"

#include "Platform/ProcessInspector.h"
#include "Platform/WindowCloser.h"
#include "Shared/HelperPolicy.h"
#include "tests/support/FakeProcessInspector.h"
#include "tests/support/FakeWindowCloser.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorvel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The start ticks tell runs apart; the start time in microseconds is carried along.
ProcessDetails mine(int32_t pid, uint64_t startTicks = 777) {
    ProcessDetails d;
    d.pid = pid;
    d.name = "proc";
    // Owned by the running user; tests that need another owner overwrite uid afterwards.
    d.uid = ::getuid();
    d.startTicks = startTicks;
    // startTime follows startTicks, so mine(p, 100) and mine(p, 101) give start times one apart,
    // and a run differs from another only in these two fields.
    d.startTime = 1'700'000'000'000'000 + startTicks;
    return d;
}

// A child that waits to be signalled; killed and reaped when the test ends.
class Child {
public:
    Child() {
        // In the child fork returns 0, and the child sleeps in pause until a signal ends it; the
        // endless loop keeps it from ever returning into the test code.
        pid_ = ::fork();
        if (pid_ == 0) {
            for (;;)
                ::pause();
        }
    }
    ~Child() {
        // Only a child not yet collected is killed and waited for, so a pid already reaped by
        // waitSignal or running is never signalled again after it may have gone to another
        // process.
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The signal that ended it, after waiting for it; 0 when it did not end within the limit.
    int waitSignal() {
        int status = 0;
        // Polls waitpid with WNOHANG through test::waitFor with 30 as its limit; a return equal to
        // pid_ means the child ended and has now been reaped.
        if (!test::waitFor(30, [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }))
            return 0;
        reaped_ = true;
        // -1 when the child ended by exiting rather than by a signal.
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }
    // Non-blocking: once waitpid collects the child, reaped_ stays true, and later calls answer
    // false without waiting again.
    bool running() {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            reaped_ = true;
        return !reaped_;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Records each call that ProcessControl makes through its terminate function and replies with
// answer, so a test can see which pid, start fields, signal and paths reached the helper.
struct Terminations {
    struct Call {
        int32_t pid;
        uint64_t startTime;
        uint64_t startTicks;
        int32_t signal;
        std::vector<std::string> paths;
    };
    std::vector<Call> calls;
    bool answer = true;
    ProcessControl::TerminateFunction function() {
        // The lambda captures this, so the Terminations must outlive every ProcessControl given
        // the function.
        return [this](const ProcessDetails& d, int32_t sig, std::vector<std::string> paths) {
            calls.push_back({d.pid, d.startTime, d.startTicks, sig, std::move(paths)});
            return answer;
        };
    }
};

// A paused child at exactly this pid, made by setting the kernel's last pid just below it; -1
// when another process took the number first every time (or this is not root).
pid_t forkAtPid(pid_t wanted) {
    // Up to 200 tries, because another process may fork between the write and our fork and take
    // the wanted number.
    for (int attempt = 0; attempt < 200; ++attempt) {
        {
            // The stream lives only in this block and is flushed before fork, so the kernel
            // already holds the value when it picks the child's pid.
            std::ofstream last("/proc/sys/kernel/ns_last_pid");
            last << wanted - 1;
            // A failed write, as when the file cannot be written without root, gives up at once
            // with -1.
            if (!last.flush())
                return -1;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (;;)
                ::pause();
        }
        // A child with any other pid is killed and reaped before the next try, so no paused
        // children are left behind.
        if (pid == wanted)
            return pid;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return -1;
}

// The real reading, after which the run it read ends and its number goes to a new process, as
// can happen while a slow check is made.
class ReusedMeanwhile : public ProcessInspecting {
public:
    explicit ReusedMeanwhile(pid_t pid) : pid_(pid) {}
    // Only a successor that was actually started (a positive pid) is killed and reaped.
    ~ReusedMeanwhile() override {
        if (successor_ > 0) {
            ::kill(successor_, SIGKILL);
            ::waitpid(successor_, nullptr, 0);
        }
    }
    // The details are read first. On the first query for pid_, that process is then killed and
    // reaped, and a successor is started at the same pid. The reading returned therefore describes
    // a run that has just ended.
    std::optional<ProcessDetails> details(int32_t pid) const override {
        auto read = ProcessInspector().details(pid);
        // successor_ is 0 only before the swap; afterwards it holds the new pid or -1, so the swap
        // happens at most once.
        if (pid == pid_ && successor_ == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            successor_ = forkAtPid(pid_);
        }
        return read;
    }
    pid_t successor() const { return successor_; }

private:
    pid_t pid_;
    // mutable because details is const yet must record the successor it started.
    mutable pid_t successor_ = 0;
};

std::string rootTerminableName() {
    // Uses the first name the policy lists, so the holder's name is one the helper may end; the
    // set must not be empty.
    return *HelperPolicy::rootTerminable().begin();
}

} // namespace

// Each case pairs some details with whether isSameProcess accepts them. The inspector holds the
// fresh readings, some of them set up to disagree with the details passed in.
TEST(ProcessControlTest, SameProcessCheck) {
    const int32_t own = ::getpid();
    auto inspector = std::make_shared<FakeProcessInspector>();
    inspector->set(mine(4242));
    auto otherStart = mine(4243);
    // The case later passes mine(4243) with the default startTicks 777, which this stored reading
    // no longer matches.
    otherStart.startTicks = 1;
    inspector->set(otherStart); // the pid now belongs to another run
    auto otherOwner = mine(4244);
    otherOwner.uid = ::getuid() + 1;
    inspector->set(otherOwner); // fresh reading has another owner
    // pid 1 and the test's own pid do have readings, so their false answers come from guards on
    // the pid, not from a missing reading.
    inspector->set(mine(1));
    inspector->set(mine(own));
    ProcessControl control(inspector, {"/media/A"}, {}, std::make_shared<FakeWindowCloser>());

    struct Case {
        const char* what;
        ProcessDetails details;
        bool same;
    };
    // Differs from the stored 4242 reading only in uid, so its rejection rests on the owner of the
    // details passed in.
    auto foreign = mine(4242);
    foreign.uid = ::getuid() + 1;
    const std::vector<Case> cases = {
        {"same run", mine(4242), true},
        {"pid 1", mine(1), false},
        {"pid 0", mine(0), false},
        {"negative pid", mine(-4242), false},
        {"own pid", mine(own), false},
        {"another user", foreign, false},
        {"gone", mine(5555), false},
        {"start time differs", mine(4243), false},
        {"owner differs", mine(4244), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(control.isSameProcess(c.details), c.same) << c.what;
}

// Both children are real. The inspector reports replaced with start 200 while the caller passes
// 199, so that signal is refused and the child keeps running. The same child really receives
// SIGTERM.
TEST(ProcessControlTest, SignalsOwnProcessOnlyWhenItIsTheSameRun) {
    Child replaced;
    Child same;
    auto inspector = std::make_shared<FakeProcessInspector>();
    inspector->set(mine(same.pid(), 100));
    inspector->set(mine(replaced.pid(), 200));
    ProcessControl control(inspector, {}, {}, std::make_shared<FakeWindowCloser>());

    EXPECT_FALSE(control.signal(mine(replaced.pid(), 199), SIGTERM));
    EXPECT_TRUE(control.signal(mine(same.pid(), 100), SIGTERM));
    EXPECT_EQ(same.waitSignal(), SIGTERM);
    EXPECT_TRUE(replaced.running());
}

// The run that was checked is the one signalled, or none: a process that ended during the check
// and whose number went to another is "gone", and the other is left alone.
TEST(ProcessControlTest, ARunThatEndedDuringTheCheckIsNeverMistakenForItsSuccessor) {
    // forkAtPid writes the kernel's last-pid file, which needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to choose the next pid";
    const pid_t first = ::fork();
    if (first == 0) {
        for (;;)
            ::pause();
    }
    // Read from the live first child before the inspector replaces it.
    const auto details = ProcessInspector().details(first);
    ASSERT_TRUE(details);
    auto inspector = std::make_shared<ReusedMeanwhile>(first);
    ProcessControl control(inspector, {}, {}, std::make_shared<FakeWindowCloser>());
    // The swap happens inside the inspector's reading, so by the time a signal could be sent,
    // first's pid may belong to the successor. A false answer must come with the successor left
    // untouched.
    EXPECT_FALSE(control.signal(*details, SIGKILL));
    // -1 means forkAtPid never got the pid, so there is no successor to check.
    if (inspector->successor() < 0)
        GTEST_SKIP() << "another process took the number each time";
    int status = 0;
    // waitpid with WNOHANG returns 0 while the successor still runs, and its pid if something
    // ended it.
    EXPECT_EQ(::waitpid(inspector->successor(), &status, WNOHANG), 0) << "the successor was hit";
}

TEST(ProcessControlTest, IsAliveComparesTheStartTimeOnly) {
    Child child;
    auto inspector = std::make_shared<FakeProcessInspector>();
    inspector->set(mine(child.pid(), 100));
    // pid 1 owned by root: isSameProcess rejects pid 1, but isAlive still counts it.
    auto root = mine(1, 5);
    root.uid = 0;
    inspector->set(root);
    ProcessControl control(inspector, {}, {}, std::make_shared<FakeWindowCloser>());

    EXPECT_TRUE(control.isAlive(mine(child.pid(), 100)));
    EXPECT_FALSE(control.isAlive(mine(child.pid(), 101)));
    auto otherOwner = mine(child.pid(), 100);
    otherOwner.uid = ::getuid() + 7; // the owner is not compared here
    EXPECT_TRUE(control.isAlive(otherOwner));
    EXPECT_TRUE(control.isAlive(root)); // no pid guard, another user's process counts

    ::kill(child.pid(), SIGKILL);
    EXPECT_EQ(child.waitSignal(), SIGKILL);
    EXPECT_FALSE(control.isAlive(mine(child.pid(), 100))); // the inspector still answers
}

// A zombie has closed its files: waiting for it or killing it would be wrong.
TEST(ProcessControlTest, ExitedButUnreapedIsNotAlive) {
    auto inspector = std::make_shared<FakeProcessInspector>();
    const auto self = mine(::getpid(), 100); // a pid that exists for kill(0)
    inspector->set(self);
    ProcessControl control(inspector, {}, {}, std::make_shared<FakeWindowCloser>());
    EXPECT_TRUE(control.isAlive(self));
    // Once the inspector reports the pid as exited, isAlive must answer false even though the pid
    // itself still exists.
    inspector->setExited(self.pid);
    EXPECT_FALSE(control.isAlive(self));
}

// Details owned by another user reach only the terminate function, never a direct signal. The
// cases vary the name, the signal and the mount paths.
TEST(ProcessControlTest, OtherUsersProcessesGoOnlyToTheHelper) {
    test::TempDir dir;
    const std::string present = dir.path() + "/present";
    ::mkdir(present.c_str(), 0755);
    // present exists on disk and missing is never created, so the cases show which mount paths are
    // passed on.
    const std::string missing = dir.path() + "/missing";

    auto inspector = std::make_shared<FakeProcessInspector>();
    ProcessDetails root = mine(31337, 900);
    root.uid = ::getuid() + 1; // never our own user
    root.name = rootTerminableName();
    auto fresh = root;
    fresh.startTicks = 901; // the helper decides on the start it is given, not a fresh one
    inspector->set(fresh);

    struct Case {
        const char* what;
        std::string name;
        int32_t signal;
        std::vector<std::string> mountPaths;
        bool contacted;
        std::vector<std::string> sent;
    };
    // sent lists the paths expected at the helper: only existing ones, in the given order. With
    // none existing the helper is still called with an empty list, while an empty mount path list
    // means no call at all. Names are compared case-sensitively, and SIGHUP and SIGINT are
    // refused.
    const std::vector<Case> cases = {
        {"term", root.name, SIGTERM, {missing, present}, true, {present}},
        {"kill", root.name, SIGKILL, {present}, true, {present}},
        {"no path exists", root.name, SIGTERM, {missing}, true, {}},
        {"name not allowed", "bash", SIGTERM, {present}, false, {}},
        {"name in other case", "Updatedb", SIGTERM, {present}, false, {}},
        {"hangup not allowed", root.name, SIGHUP, {present}, false, {}},
        {"interrupt not allowed", root.name, SIGINT, {present}, false, {}},
        {"no mount paths", root.name, SIGTERM, {}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh Terminations per case, so calls holds only this case's call.
        Terminations helper;
        ProcessControl control(inspector, c.mountPaths, helper.function(),
                               std::make_shared<FakeWindowCloser>());
        auto details = root;
        details.name = c.name;
        EXPECT_EQ(control.signal(details, c.signal), c.contacted);
        ASSERT_EQ(helper.calls.size(), c.contacted ? 1u : 0u);
        if (c.contacted) {
            EXPECT_EQ(helper.calls[0].pid, 31337);
            EXPECT_EQ(helper.calls[0].startTicks, 900u);
            EXPECT_EQ(helper.calls[0].startTime, root.startTime);
            EXPECT_EQ(helper.calls[0].signal, c.signal);
            EXPECT_EQ(helper.calls[0].paths, c.sent);
        }
    }

    // The helper's answer is the answer; without a helper link the answer is false.
    Terminations refusing;
    // With answer false the helper refuses, and signal returns false after exactly one call.
    refusing.answer = false;
    EXPECT_FALSE(ProcessControl(inspector, {present}, refusing.function(),
                                std::make_shared<FakeWindowCloser>())
                     .signal(root, SIGTERM));
    EXPECT_EQ(refusing.calls.size(), 1u);
    // An empty TerminateFunction means no helper link, and signal returns false without one.
    EXPECT_FALSE(ProcessControl(inspector, {present}, {}, std::make_shared<FakeWindowCloser>())
                     .signal(root, SIGTERM));
}

TEST(ProcessControlTest, QuitAsksTheWindowsOnlyOfTheSameRun) {
    auto inspector = std::make_shared<FakeProcessInspector>();
    inspector->set(mine(4300, 10));
    // With true the closer reports success. A closer built with false makes quitApp fail even for
    // a matching run, as the last check shows.
    auto windows = std::make_shared<FakeWindowCloser>(true);
    ProcessControl control(inspector, {}, {}, windows);

    // Start 11 differs from the stored 10, and the own pid is refused, so only the third call
    // reaches the closer, as asked() confirms.
    EXPECT_FALSE(control.quitApp(mine(4300, 11)));
    EXPECT_FALSE(control.quitApp(mine(::getpid(), 10)));
    EXPECT_TRUE(control.quitApp(mine(4300, 10)));
    EXPECT_THAT(windows->asked(), ElementsAre(4300));

    auto noWindow = std::make_shared<FakeWindowCloser>(false);
    EXPECT_FALSE(ProcessControl(inspector, {}, {}, noWindow).quitApp(mine(4300, 10)));
}

TEST(ProcessControlTest, WindowCloserWithoutADisplayAnswersFalse) {
    // An empty display name gives false as well.
    EXPECT_FALSE(WindowCloser(std::string()).closeWindowsOf(::getpid()));
    // No X server listens on this display.
    EXPECT_FALSE(WindowCloser(std::string(":4711")).closeWindowsOf(::getpid()));
}

// Scripts in a temp dir act as the holder's executable. Each records its arguments and exits with
// a chosen status, so the test sees whether stopWexelServer ran the path from the details, with
// which arguments, and how it read the status.
TEST(ProcessControlTest, StopWexelServerRunsTheHoldersOwnExecutable) {
    test::TempDir dir;
    // Each script leaves its arguments in "ran-<name>" ("/" written as "_").
    const auto marker = [&](std::string name) {
        // Slashes are replaced, so a nested name like ok/wexel gives one file name inside dir.
        std::replace(name.begin(), name.end(), '/', '_');
        return dir.path() + "/ran-" + name;
    };
    const auto script = [&](const std::string& name, int status) {
        const std::string path = dir.path() + "/" + name;
        // The script also writes to stderr, showing that such text does not turn an exit 0 into a
        // failure.
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" > " << marker(name)
                            << "\necho oops >&2\nexit " << status << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    };
    const auto ran = [&](const std::string& name) {
        std::ifstream in(marker(name));
        std::string args;
        std::getline(in, args);
        // nullopt when the marker was never written, meaning the script did not run.
        return in ? std::optional<std::string>(args) : std::nullopt;
    };
    ::mkdir((dir.path() + "/ok").c_str(), 0755);
    ::mkdir((dir.path() + "/bad").c_str(), 0755);
    const auto okPath = script("ok/wexel", 0);
    const auto badPath = script("bad/wexel", 3);
    // Only a file named exactly wexel is run: wexel2 and Wexel are refused without running, and so
    // is a missing path.
    const auto wexel2 = script("wexel2", 0);
    const auto upper = script("Wexel", 0);

    auto inspector = std::make_shared<FakeProcessInspector>();
    inspector->set(mine(4400, 1));
    ProcessControl control(inspector, {}, {}, std::make_shared<FakeWindowCloser>());
    // Details for pid 4400 with the given executable path; the default start 1 matches the stored
    // reading.
    const auto details = [&](std::optional<std::string> path, uint64_t start = 1) {
        auto d = mine(4400, start);
        d.path = std::move(path);
        return d;
    };

    EXPECT_TRUE(control.stopWexelServer(details(okPath))); // exit 0 with an error text
    EXPECT_EQ(ran("ok/wexel"), "server stop");
    EXPECT_FALSE(control.stopWexelServer(details(badPath)));
    EXPECT_EQ(ran("bad/wexel"), "server stop");
    EXPECT_FALSE(control.stopWexelServer(details(wexel2)));
    EXPECT_FALSE(control.stopWexelServer(details(upper)));
    EXPECT_FALSE(control.stopWexelServer(details(std::nullopt)));
    EXPECT_EQ(ran("wexel2"), std::nullopt);
    EXPECT_EQ(ran("Wexel"), std::nullopt);

    // The marker is removed so the next check can see whether the script ran again.
    std::remove(marker("ok/wexel").c_str());
    EXPECT_FALSE(control.stopWexelServer(details(okPath, 2))); // another run of that pid
    EXPECT_EQ(ran("ok/wexel"), std::nullopt);
}
