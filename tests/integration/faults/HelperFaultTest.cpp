// The real root helper under load and under faults: many clients at once, a helper that hangs and
// one that is killed while it serves a scan. The test program itself is the app the helper
// accepts, so the clients are its threads, each on a connection of its own.
#include "Core/HelperConnection.h"
#include "Core/HolderScanner.h"
#include "Helper/HelperListener.h"
#include "Platform/ProcessInspector.h"
#include "Shared/HelperProtocol.h"
#include "Shared/UniqueFd.h"
#include "tests/support/LsofLoad.h"
#include "tests/support/TestSupport.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HeldProcess;
using test::LoopDrive;
using test::TempDir;
using test::waitFor;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// QuorvelHelper on a socket of its own; killed by the destructor, also when stopped.
std::unique_ptr<HeldProcess> startHelper(const std::string& socket, const std::string& log,
                                         const std::vector<std::string>& extra = {}) {
    HeldProcess::Options o;
    o.program = fs::canonical(test::binDir() + "/QuorvelHelper").string();
    o.args = {"--listen", socket, "--app", fs::read_symlink("/proc/self/exe").string(),
              "--log",    log};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.waitForReady = false;
    return HeldProcess::spawn(o);
}

// Connections the listening socket at `path` has taken in but its owner has not accepted yet: in
// /proc/net/unix they carry the socket's path in the "connecting" state.
int pendingConnections(const std::string& path) {
    std::ifstream in("/proc/net/unix");
    std::string line;
    std::getline(in, line); // header
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, entry;
        fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> entry;
        if (entry == path && state == "02")
            ++count;
    }
    return count;
}

class HelperFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUORVEL_REQUIRE_ROOT();
        socket = dir.path() + "/helper.sock";
        log = dir.path() + "/helper.log";
        helperPath = fs::canonical(test::binDir() + "/QuorvelHelper").string();
        helper = startHelper(socket, log);
        ASSERT_TRUE(helper);
        ASSERT_TRUE(waitFor(30, [&] { return test::socketAnswers(socket); }))
            << "the helper did not listen";
        connection = std::make_unique<HelperConnection>(HelperConnection::Dependencies{
            std::make_shared<HelperConnection::SocketTransport>(socket, helperPath), nullptr, {}});
        // The first answer shows the helper accepts this program.
        ASSERT_TRUE(connection->version()) << "the helper does not answer this test program";
    }

    // A drive held by one reader that sits in a folder there.
    void makeHeldDrive(const std::string& label) {
        std::string why;
        drive = LoopDrive::create({.labels = {label}}, &why);
        ASSERT_TRUE(drive) << why;
        mount = drive->mountPaths().at(0);
        const std::string file = drive->makeFile("docs/report.txt");
        holder = HeldProcess::holder({"--read", file, "--cwd", mount + "/docs"});
        ASSERT_TRUE(holder);
    }

    // The log's messages, each after its "<UTC time>  " stamp.
    std::vector<std::string> logMessages() const {
        std::ifstream in(log);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line.size() > 22 ? line.substr(22) : "<malformed> " + line);
        return out;
    }

    TempDir dir;
    std::string socket, log, helperPath, mount;
    std::unique_ptr<HeldProcess> helper;
    std::unique_ptr<HelperConnection> connection;
    std::unique_ptr<LoopDrive> drive;
    std::unique_ptr<HeldProcess> holder;
};

// Fifty clients at once, each with its own request: versions, root scans and refused ends of
// processes that do not exist. Every client gets its own answer; the log holds whole lines, one
// for each refusal.
TEST_F(HelperFaultTest, FiftyClientsAtOnceEachGetTheirAnswerAndLogLine) {
    makeHeldDrive("QT-FLT-LOAD");
    // A helper that ends soon after the last answer, so its log is complete.
    helper.reset();
    fs::remove(socket);
    fs::remove(log);
    helper = startHelper(socket, log, {"--idle-limit", "5", "--idle-check", "0.5"});
    ASSERT_TRUE(helper);
    ASSERT_TRUE(waitFor(30, [&] { return test::socketAnswers(socket); }))
        << "the helper did not listen";
    const auto expectedVersion = connection->version();
    ASSERT_TRUE(expectedVersion);
    const std::string holderRecord = "p" + std::to_string(holder->pid()) + "\n";

    constexpr int clients = 50;
    constexpr int32_t absentPid = 9000000; // above any pid_max the kernel allows
    enum class Kind { version, scan, terminate };
    const auto kindOf = [](int i) {
        return i % 5 < 2 ? Kind::version : i % 5 < 4 ? Kind::scan : Kind::terminate;
    };

    std::vector<std::string> problems(clients);
    std::latch start(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            std::string& problem = problems[i];
            switch (kindOf(i)) {
            case Kind::version:
                if (connection->version() != expectedVersion)
                    problem = "no or wrong version";
                break;
            case Kind::scan: {
                const auto text = connection->scanRaw({mount});
                if (!text)
                    problem = "no scan answer";
                else if (text->find(holderRecord) == std::string::npos)
                    problem = "scan misses the holder: " + *text;
                break;
            }
            case Kind::terminate: {
                ProcessDetails absent;
                absent.pid = absentPid + i;
                absent.startTime = 1;
                absent.startTicks = 1;
                if (connection->terminate(absent, SIGTERM, {mount}))
                    problem = "ended a process that does not exist";
                break;
            }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < clients; ++i)
        EXPECT_EQ(problems[i], "") << "client " << i;

    ASSERT_TRUE(helper->waitGone(120)) << "the helper did not end once idle";
    const auto messages = logMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages[0].starts_with("started (version ")) << messages[0];
    std::set<std::string> refusals;
    for (int i = 0; i < clients; ++i)
        if (kindOf(i) == Kind::terminate)
            refusals.insert("refused terminate pid " + std::to_string(absentPid + i) +
                            " sig 15: already gone");
    EXPECT_EQ(std::set<std::string>(messages.begin() + 1, messages.end()), refusals);
    EXPECT_EQ(messages.size(), refusals.size() + 1);
}

// A helper that hangs answers nothing: the client gives up at its time-out with the fixed
// fallback instead of waiting for ever.
TEST_F(HelperFaultTest, HungHelperCostsTheVersionTimeOutAndAnswersNothing) {
    ASSERT_EQ(::kill(helper->pid(), SIGSTOP), 0);
    const auto started = Clock::now();
    auto answer = std::async(std::launch::async, [&] { return connection->version(); });
    ASSERT_EQ(answer.wait_for(std::chrono::duration<double>(HelperConnection::versionTimeout + 20)),
              std::future_status::ready)
        << "the client waits beyond its time-out";
    EXPECT_FALSE(answer.get());
    EXPECT_GE(secondsSince(started), HelperConnection::versionTimeout - 0.5)
        << "gave up before the time-out";
}

// The helper dies while a root scan is waiting on it: the scanner falls back to lsof as the user
// at once, well within the scan's time-out, and still finds the holder.
TEST_F(HelperFaultTest, HelperKilledDuringAScanFallsBackToTheUserScan) {
    makeHeldDrive("QT-FLT-KILL");
    ASSERT_EQ(::kill(helper->pid(), SIGSTOP), 0);

    HolderScanner scanner(
        std::make_shared<ProcessInspector>(),
        [this](const std::vector<std::string>& paths) { return connection->scanRaw(paths); });
    auto result = std::async(std::launch::async,
                             [&] { return scanner.scan(std::vector<std::string>{mount}); });
    ASSERT_TRUE(waitFor(20, [&] { return pendingConnections(socket) > 0; }))
        << "the scan never reached the helper";

    helper->kill();
    const auto killedAt = Clock::now();
    ASSERT_EQ(result.wait_for(std::chrono::duration<double>(HelperConnection::scanTimeout +
                                                            HolderScanner::lsofTimeout)),
              std::future_status::ready);
    EXPECT_LT(secondsSince(killedAt), HelperConnection::scanTimeout)
        << "the fallback came only after the scan's time-out";
    const auto scan = result.get();
    EXPECT_FALSE(scan.sawEverything);
    ASSERT_EQ(scan.holders.size(), 1u);
    EXPECT_EQ(scan.holders[0].id(), holder->pid());
}

// A root scan that lsof did not finish is no root scan: the helper's error reaches the scanner as
// nothing, and it falls back to its own lsof, which finds the holder but has not seen everything.
TEST_F(HelperFaultTest, ARootScanCutShortFallsBackToTheUserScan) {
    makeHeldDrive("QT-FLT-SHORT");
    helper.reset();
    fs::remove(socket);
    helper = startHelper(socket, log, {"--lsof-timeout", "0.000001"});
    ASSERT_TRUE(helper);
    ASSERT_TRUE(waitFor(30, [&] { return test::socketAnswers(socket); }))
        << "the helper did not listen";

    const auto raw = [&] {
        const UniqueFd fd(HelperProtocol::connectTo(socket, 5).value_or(-1));
        std::optional<std::string> body;
        if (fd && HelperProtocol::writeFrame(
                      fd.get(), HelperProtocol::encodeRequest(ScanRequest{{mount}}), 5))
            if (auto read = HelperProtocol::readFrame(fd.get(), HelperProtocol::maxReplyBytes, 30))
                body = std::move(*read);
        return body ? HelperProtocol::decodeScanReply(*body).value : std::nullopt;
    }();
    EXPECT_EQ(raw, (ScanReply{std::nullopt, "lsof ran out of time"}));
    EXPECT_EQ(connection->scanRaw({mount}), std::nullopt);

    HolderScanner scanner(
        std::make_shared<ProcessInspector>(),
        [this](const std::vector<std::string>& paths) { return connection->scanRaw(paths); });
    const auto scan = scanner.scan(std::vector<std::string>{mount});
    EXPECT_FALSE(scan.sawEverything);
    EXPECT_EQ(scan.incomplete, std::nullopt);
    ASSERT_EQ(scan.holders.size(), 1u);
    EXPECT_EQ(scan.holders[0].id(), holder->pid());

    // The fallback may be cut short as well (lsof slowed down for real, against a limit it
    // cannot meet): then the result says so, and it is never a whole look that found nothing.
    const auto load = test::lsofLoad();
    ASSERT_EQ(load.size(), 4u);
    scanner.lsofTimeoutSeconds = 0.2;
    const auto cut = scanner.scan(std::vector<std::string>{mount});
    EXPECT_FALSE(cut.sawEverything);
    EXPECT_EQ(cut.incomplete, "lsof ran out of time");
}

// A value of /proc/<pid>/status ("Threads", ...), or -1.
long statusValue(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":"))
            return std::stol(line.substr(key.size() + 1));
    return -1;
}

long openDescriptors(pid_t pid) {
    std::error_code ec;
    long n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Connections that are opened and then say nothing, closed by the destructor.
struct SilentConnections {
    std::mutex mutex;
    std::vector<UniqueFd> fds;
    SilentConnections() = default;
    SilentConnections(const std::string& socket, int count) { open(socket, count); }
    void open(const std::string& socket, int count) {
        for (int i = 0; i < count; ++i) {
            UniqueFd fd(HelperProtocol::connectTo(socket, 5).value_or(-1));
            if (!fd)
                continue;
            std::lock_guard lock(mutex);
            fds.push_back(std::move(fd));
        }
    }
    size_t size() {
        std::lock_guard lock(mutex);
        return fds.size();
    }
};

// Hundreds of connections that never send a request, opened while an ordinary client makes its
// requests: the helper holds only a bounded number of them and a few threads, and the client
// still gets every answer within the request time-out.
TEST_F(HelperFaultTest, SilentConnectionsNeitherStallOtherClientsNorEndTheHelper) {
    makeHeldDrive("QT-FLT-SILENT");
    SilentConnections silent;
    std::thread flood([&] { silent.open(socket, 400); });
    ASSERT_TRUE(waitFor(30, [&] { return silent.size() >= 100; }));

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto started = Clock::now();
        EXPECT_TRUE(connection->version());
        EXPECT_LT(secondsSince(started), HelperConnection::versionTimeout);
        started = Clock::now();
        const auto text = connection->scanRaw({mount});
        ASSERT_TRUE(text);
        EXPECT_NE(text->find("p" + std::to_string(holder->pid()) + "\n"), std::string::npos);
        EXPECT_LT(secondsSince(started), HelperConnection::scanTimeout);
    }
    flood.join();
    EXPECT_GE(silent.size(), 300u) << "the connections were not taken in";
    EXPECT_TRUE(connection->version());

    EXPECT_TRUE(helper->alive());
    const HelperListener::Config bounds;
    EXPECT_LE(statusValue(helper->pid(), "Threads"), 3 + static_cast<long>(bounds.maxWorkers))
        << "a thread per connection";
    EXPECT_LE(openDescriptors(helper->pid()), 16 + static_cast<long>(bounds.maxConnections))
        << "a descriptor per silent connection";
}

// A pids cgroup (v1) for the helper, so a test can set how many tasks it may have.
class TaskLimit {
public:
    explicit TaskLimit(pid_t pid)
        : path_("/sys/fs/cgroup/pids/quorvel-helper-test-" + std::to_string(::getpid())) {
        std::error_code ec;
        if (!fs::create_directory(path_, ec))
            return;
        made_ = true;
        ok_ = write("cgroup.procs", std::to_string(pid));
    }
    ~TaskLimit() {
        if (!made_)
            return;
        // Whatever is still inside goes back to the root group before the group is removed.
        std::ifstream in(path_ + "/cgroup.procs");
        for (std::string pid; std::getline(in, pid);)
            std::ofstream("/sys/fs/cgroup/pids/cgroup.procs") << pid << std::flush;
        ::rmdir(path_.c_str());
    }
    bool ok() const { return ok_; }
    bool set(long tasks) { return write("pids.max", std::to_string(tasks)); }

private:
    bool write(const std::string& file, const std::string& value) {
        std::ofstream out(path_ + "/" + file);
        out << value << std::flush;
        return static_cast<bool>(out);
    }
    std::string path_;
    bool made_ = false, ok_ = false;
};

// Under a task limit the helper cannot start workers: the connections that needed one are closed
// (the client learns at once), the helper stays up, and it serves again once tasks are free.
TEST_F(HelperFaultTest, AWorkerThatCannotStartCostsItsConnectionNotTheHelper) {
    TaskLimit limit(helper->pid());
    if (!limit.ok())
        GTEST_SKIP() << "no pids cgroup to limit the helper's tasks";
    const long threads = statusValue(helper->pid(), "Threads");
    ASSERT_TRUE(limit.set(threads)) << "cannot set the task limit";

    SilentConnections silent(socket, 40);
    for (int i = 0; i < 3; ++i) {
        const auto started = Clock::now();
        EXPECT_FALSE(connection->version());
        EXPECT_LT(secondsSince(started), HelperConnection::versionTimeout - 1)
            << "the connection was kept open instead of closed";
    }
    EXPECT_TRUE(helper->alive());

    // Room for the workers and an lsof with its child.
    ASSERT_TRUE(limit.set(threads + 8));
    EXPECT_TRUE(connection->version());
    makeHeldDrive("QT-FLT-TASKS");
    EXPECT_TRUE(connection->scanRaw({mount}));
    EXPECT_TRUE(helper->alive());
}

} // namespace
} // namespace quorvel
