// The real helper on a socket of its own, called by a client that runs as another user, on real
// loop drives held by real processes.
#include "Shared/ProcessFacts.h"
#include "tests/support/TestSupport.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HeldProcess;
using test::LoopDrive;
using test::TempDir;
using test::waitFor;

// The client runs as a user that is neither root nor the holders' user.
constexpr uid_t clientUid = 65533;

std::string canonical(const std::string& path) {
    return fs::canonical(path).string();
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

struct Ran {
    int status = -1; // exit status, -1 when it did not exit normally in time
    std::string out;
};

// Runs a program as `uid` with exactly the environment given and collects its standard output.
Ran runAs(uid_t uid, std::vector<std::string> argv, std::vector<std::string> env,
          double timeout = 90) {
    Ran ran;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return ran;
    auto cargv = cStrings(argv);
    auto cenv = cStrings(env);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                         ::setresuid(uid, uid, uid) != 0))
            ::_exit(126);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    char buffer[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        ran.out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        ran.status = WEXITSTATUS(status);
    return ran;
}

class HelperIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUORVEL_REQUIRE_ROOT();
        ::chmod(dir.path().c_str(), 0755); // the client user reaches the socket in here
        client = canonical(test::binDir() + "/quorvel-test-helper-client");
        helperProgram = canonical(test::binDir() + "/QuorvelHelper");
        indexTool = canonical(test::binDir() + "/quorvel-index");
        socket = dir.path() + "/helper.sock";
        log = dir.path() + "/logs/helper.log";
    }

    // The helper on its own socket, or, with `activator`, started by it on the first connection
    // to a socket it made (socket activation, as systemd does it).
    void startHelper(std::vector<std::string> extra = {}, const std::string& activator = "") {
        std::vector<std::string> argv = {helperProgram, "--app",        client,   "--log",
                                         log,           "--index-tool", indexTool};
        if (activator.empty())
            argv.insert(argv.end(), {"--listen", socket});
        else
            argv.insert(argv.begin(), {activator, "-l", socket});
        argv.insert(argv.end(), extra.begin(), extra.end());
        HeldProcess::Options o;
        o.program = argv.front();
        o.args.assign(argv.begin() + 1, argv.end());
        o.waitForReady = false;
        helper = HeldProcess::spawn(o);
        ASSERT_TRUE(helper);
        ASSERT_TRUE(waitFor(30, [&] { return fs::exists(socket); })) << "the helper did not listen";
        if (!activator.empty())
            ::chmod(socket.c_str(), 0666); // what SocketMode= does for systemd
    }

    // Runs the client as the client user and answers its "answer" value (or the raw reply).
    nlohmann::json call(std::vector<std::string> args, const std::string& program = "") {
        args.insert(args.begin(), program.empty() ? client : program);
        const Ran ran = runAs(clientUid, args,
                              {"QUORVEL_HELPER_SOCKET=" + socket,
                               "QUORVEL_HELPER_PATH=" + helperProgram, "PATH=/usr/bin:/bin"});
        if (ran.status != 0)
            return nlohmann::json{{"exit", ran.status}};
        auto parsed = nlohmann::json::parse(ran.out, nullptr, false);
        return parsed.contains("answer") ? parsed["answer"] : parsed;
    }
    nlohmann::json raw(const nlohmann::json& request) { return call({"raw", request.dump()}); }

    std::vector<std::string> logLines() {
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.size() > 22 ? line.substr(22) : line); // after "<time>  "
        return lines;
    }

    std::unique_ptr<LoopDrive> drive(const std::string& label) {
        std::string why;
        auto made = LoopDrive::create({.labels = {label}}, &why);
        EXPECT_TRUE(made) << why;
        return made;
    }

    TempDir dir;
    std::string client, helperProgram, indexTool, socket, log;
    std::unique_ptr<HeldProcess> helper;
};

TEST_F(HelperIntegrationTest, AnswersItsVersionAndLogsItsStart) {
    startHelper();
    EXPECT_EQ(call({"version"}), "0.9.0 (2)");
    const auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "started (version 0.9.0 (2))");
    // The time stamp: ISO 8601 in UTC with whole seconds, then two blanks.
    std::ifstream in(log);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first.size(), 22 + lines[0].size());
    EXPECT_EQ(first.substr(10, 1), "T");
    EXPECT_EQ(first.substr(19, 3), "Z  ");
}

TEST_F(HelperIntegrationTest, ServesWhenStartedBySocketActivation) {
    const std::string activator = "/usr/bin/systemd-socket-activate";
    if (::access(activator.c_str(), X_OK) != 0)
        GTEST_SKIP() << activator << " is not installed";
    startHelper({}, activator);
    // Not started until the first connection; then the listening socket is the activator's, and
    // the client checks the process that writes the reply instead.
    EXPECT_EQ(call({"version"}), "0.9.0 (2)");
    EXPECT_EQ(logLines(), std::vector<std::string>{"started (version 0.9.0 (2))"});
}

TEST_F(HelperIntegrationTest, RootScanSeesAnotherUsersProcess) {
    auto disk = drive("QT-HLP-SCAN");
    ASSERT_TRUE(disk);
    const std::string file = disk->makeFile("held.txt");
    auto holder = HeldProcess::holder({"--read", file}, test::otherUid());
    ASSERT_TRUE(holder);
    startHelper();

    const auto text = call({"scan", disk->mountPaths().at(0)});
    ASSERT_TRUE(text.is_string()) << text.dump();
    const std::string out = text;
    EXPECT_NE(out.find("p" + std::to_string(holder->pid()) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("u" + std::to_string(test::otherUid()) + "\n"), std::string::npos);
    EXPECT_NE(out.find("n" + file + "\n"), std::string::npos);
}

TEST_F(HelperIntegrationTest, ScanOfAnythingButMountedDrivesIsRefused) {
    auto disk = drive("QT-HLP-REF");
    ASSERT_TRUE(disk);
    const std::string mount = disk->mountPaths().at(0);
    fs::create_directory(mount + "/inside");
    startHelper();

    const std::vector<nlohmann::json> lists = {
        nlohmann::json::array(), std::vector<std::string>(17, mount), {"/"}, {mount + "/inside"}};
    for (const auto& paths : lists) {
        SCOPED_TRACE(paths.dump());
        EXPECT_EQ(raw({{"method", "scan"}, {"mountPaths", paths}}),
                  (nlohmann::json{{"output", nullptr}, {"error", "That isn't a mounted drive."}}));
    }
    // Through the connection a refusal is no answer.
    EXPECT_TRUE(call({"scan", "/"}).is_null());
}

TEST_F(HelperIntegrationTest, TerminatesAListedReaderAndRefusesEverythingElse) {
    auto disk = drive("QT-HLP-TERM");
    ASSERT_TRUE(disk);
    const std::string mount = disk->mountPaths().at(0);
    const std::string readFile = disk->makeFile("read.txt");
    const std::string writeFile = disk->makeFile("write.txt");
    ASSERT_EQ(::chown(writeFile.c_str(), test::otherUid(), test::otherUid()), 0);

    auto reader = HeldProcess::holder({"--name", "updatedb", "--read", readFile}, test::otherUid());
    auto writer =
        HeldProcess::holder({"--name", "updatedb", "--write", writeFile}, test::otherUid());
    auto unlisted = HeldProcess::holder({"--read", readFile}, test::otherUid());
    ASSERT_TRUE(reader && writer && unlisted);
    const auto startOf = [](const HeldProcess& p) { return *ProcessFacts::startTime(p.pid()); };
    const auto unlistedName = *ProcessFacts::name(unlisted->pid());
    startHelper();

    struct Refusal {
        int32_t pid;
        uint64_t startTime;
        int signal;
        std::string reason;
    };
    const Refusal refusals[] = {
        {writer->pid(), startOf(*writer), 15, "it is writing to the drive"},
        {reader->pid(), startOf(*reader) + 1, 15, "a different process now has that number"},
        {1, startOf(*reader), 15, "bad request"},
        {reader->pid(), startOf(*reader), 2, "bad request"},
        {unlisted->pid(), startOf(*unlisted), 15, unlistedName + " is not on the helper's list"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.reason);
        EXPECT_EQ(raw({{"method", "terminate"},
                       {"pid", r.pid},
                       {"startTime", r.startTime},
                       {"signal", r.signal},
                       {"mountPaths", nlohmann::json::array({mount})}}),
                  (nlohmann::json{{"ok", false}, {"message", r.reason}}));
        EXPECT_EQ(logLines().back(), "refused terminate pid " + std::to_string(r.pid) + " sig " +
                                         std::to_string(r.signal) + ": " + r.reason);
    }
    // The connection's form answers only the flag.
    EXPECT_EQ(call({"terminate", std::to_string(writer->pid()), std::to_string(startOf(*writer)),
                    "15", mount}),
              false);
    EXPECT_TRUE(reader->alive() && writer->alive() && unlisted->alive());

    EXPECT_EQ(call({"terminate", std::to_string(reader->pid()), std::to_string(startOf(*reader)),
                    "15", mount}),
              true);
    EXPECT_TRUE(reader->waitGone(30));
    EXPECT_EQ(reader->exitSignal(), SIGTERM);
    EXPECT_EQ(logLines().back(),
              "terminate updatedb pid " + std::to_string(reader->pid()) + " sig 15 → ok");
}

TEST_F(HelperIntegrationTest, RefusesAClientThatIsNotTheAllowedProgram) {
    // The same client program, but installed somewhere else: not the program the helper allows.
    const std::string impostor = dir.path() + "/impostor";
    fs::copy_file(client, impostor);
    ::chmod(impostor.c_str(), 0755);
    startHelper();

    EXPECT_TRUE(call({"version"}, impostor).is_null());
    EXPECT_EQ(call({"raw", R"({"method":"version"})"}, impostor), (nlohmann::json{{"exit", 3}}));
    EXPECT_EQ(call({"version"}), "0.9.0 (2)");
    EXPECT_EQ(logLines().size(), 1u); // the start line only
}

TEST_F(HelperIntegrationTest, ClientRefusesAHelperThatIsNotTheExpectedProgram) {
    startHelper();
    const Ran ran = runAs(clientUid, {client, "version"},
                          {"QUORVEL_HELPER_SOCKET=" + socket,
                           "QUORVEL_HELPER_PATH=/usr/libexec/quorvel/QuorvelHelper"});
    EXPECT_EQ(ran.out, "{\"answer\":null}\n");
}

TEST_F(HelperIntegrationTest, ExitsByItselfOnceIdle) {
    startHelper({"--idle-limit", "1", "--idle-check", "0.5"});
    EXPECT_EQ(call({"version"}), "0.9.0 (2)");
    ASSERT_TRUE(helper->waitGone(60));
    EXPECT_EQ(helper->exitStatus(), 0);
}

TEST_F(HelperIntegrationTest, IndexingSwitchRoundTripsOnARealDrive) {
    auto disk = drive("QT-HLP-IDX");
    ASSERT_TRUE(disk);
    const std::string mount = disk->mountPaths().at(0);
    startHelper();
    const auto status = [&] {
        std::string out;
        test::run({indexTool, "-s", mount}, &out);
        return out;
    };

    const nlohmann::json off = call({"spotlight", "off", mount});
    ASSERT_TRUE(off.is_array()) << off.dump();
    EXPECT_EQ(off[0], true);
    EXPECT_NE(off[1].get<std::string>().find("Indexing disabled."), std::string::npos);
    EXPECT_TRUE(fs::exists(mount + "/.trackerignore"));
    EXPECT_NE(status().find("Indexing disabled."), std::string::npos);

    const nlohmann::json on = call({"spotlight", "on", mount});
    EXPECT_EQ(on[0], true);
    EXPECT_FALSE(fs::exists(mount + "/.trackerignore"));
    EXPECT_NE(status().find("Indexing enabled."), std::string::npos);

    // Not a mounted drive: refused, and nothing logged.
    EXPECT_EQ(call({"spotlight", "off", "/"}),
              (nlohmann::json{false, "That isn't a mounted drive."}));

    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "quorvel-index -i off " + mount + " → 0 " + mount + ": Indexing disabled.");
    EXPECT_EQ(lines[2], "quorvel-index -i on " + mount + " → 0 " + mount + ": Indexing enabled.");
}

TEST_F(HelperIntegrationTest, IndexToolRefusesWhatIsNotAMountPoint) {
    auto disk = drive("QT-HLP-NOMNT");
    ASSERT_TRUE(disk);
    const std::string inside = disk->mountPaths().at(0) + "/folder";
    fs::create_directory(inside);
    for (const std::string& path : {std::string("/"), dir.path(), inside}) {
        SCOPED_TRACE(path);
        std::string out;
        EXPECT_NE(test::run({indexTool, "-i", "off", path}, &out), 0);
        EXPECT_FALSE(fs::exists(path + "/.trackerignore"));
    }
    EXPECT_NE(test::run({indexTool, "-i", "maybe", disk->mountPaths().at(0)}), 0);
}

} // namespace
} // namespace quorvel
