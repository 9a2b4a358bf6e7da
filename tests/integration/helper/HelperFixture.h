#pragma once

// The real helper on a socket of its own, the allowed client program, and local users made for a
// test: what the helper's integration tests share.
#include "Shared/UniqueFd.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestUser.h"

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
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HeldProcess;
using test::LoopDrive;
using test::TempDir;
using test::waitFor;

// The client runs as a user that is neither root nor the holders' user.
inline constexpr uid_t clientUid = 65533;

inline std::string canonical(const std::string& path) {
    return fs::canonical(path).string();
}

using test::cStrings;

struct Ran {
    int status = -1; // exit status, -1 when it did not exit normally in time
    std::string out;
};

// Runs a program as `uid` with exactly the environment given and collects its standard output.
inline Ran runAs(uid_t uid, std::vector<std::string> argv, std::vector<std::string> env,
                 double timeout = 90) {
    Ran ran;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return ran;
    UniqueFd output(fds[0]), writeEnd(fds[1]);
    auto cargv = cStrings(argv);
    auto cenv = cStrings(env);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(writeEnd.get(), 1);
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                         ::setresuid(uid, uid, uid) != 0))
            ::_exit(126);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    writeEnd.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    char buffer[4096];
    for (;;) {
        pollfd p{output.get(), POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t n = ::read(output.get(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        ran.out.append(buffer, static_cast<size_t>(n));
    }
    output.reset();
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
    // With `prefix`, the helper runs under that program (setpriv, for instance).
    void startHelper(std::vector<std::string> extra = {}, const std::string& activator = "",
                     const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = {helperProgram, "--app",        client,   "--log",
                                         log,           "--index-tool", indexTool};
        if (activator.empty())
            argv.insert(argv.end(), {"--listen", socket});
        else
            argv.insert(argv.begin(), {activator, "-l", socket});
        argv.insert(argv.begin(), prefix.begin(), prefix.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        HeldProcess::Options o;
        o.program = argv.front();
        o.args.assign(argv.begin() + 1, argv.end());
        o.waitForReady = false;
        helper = HeldProcess::spawn(o);
        ASSERT_TRUE(helper);
        ASSERT_TRUE(waitFor(30, [&] { return test::socketAnswers(socket); }))
            << "the helper did not listen";
        if (!activator.empty())
            ::chmod(socket.c_str(), 0666); // what SocketMode= does for systemd
    }

    // The helper again, with other options and a log of its own.
    void restartHelper(const std::vector<std::string>& extra) {
        helper.reset();
        fs::remove(socket);
        fs::remove(log);
        startHelper(extra);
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

    // The environment a client user runs with.
    std::vector<std::string> clientEnv() const {
        return {"QUORVEL_HELPER_SOCKET=" + socket, "QUORVEL_HELPER_PATH=" + helperProgram,
                "PATH=/usr/bin:/bin"};
    }

    // The log's messages after their "<time>  " stamps, once at least `atLeast` are written (the
    // helper writes its log on a thread of its own, just after it answers).
    std::vector<std::string> logLines(size_t atLeast = 1) {
        std::vector<std::string> lines;
        waitFor(5, [&] {
            lines.clear();
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);)
                lines.push_back(line.size() > 22 ? line.substr(22) : line);
            return lines.size() >= atLeast;
        });
        return lines;
    }
    std::string lastLogLine() {
        const auto lines = logLines();
        return lines.empty() ? "" : lines.back();
    }

    // A drive under /media whose root folder belongs to `owner` (the client user by default).
    std::unique_ptr<LoopDrive> drive(const std::string& label, uid_t owner = clientUid) {
        std::string why;
        auto made = LoopDrive::create({.labels = {label}}, &why);
        EXPECT_TRUE(made) << why;
        if (made) {
            EXPECT_EQ(::chown(made->mountPaths().at(0).c_str(), owner, owner), 0);
        }
        return made;
    }

    // A copy of the holder program under another file name, owned by root.
    std::string programNamed(const std::string& name) {
        const std::string copy = dir.path() + "/" + name;
        fs::copy_file(test::holderProgram(), copy, fs::copy_options::overwrite_existing);
        ::chmod(copy.c_str(), 0755);
        return copy;
    }

    // Root's locate-database builder (by its program's name), reading a file of its own on
    // `drive`: what the helper may end for the drive's user.
    std::unique_ptr<HeldProcess> locateBuilderOn(LoopDrive& drive) {
        HeldProcess::Options o;
        o.program = programNamed("updatedb");
        o.args = {"--read", drive.makeFile("indexed.txt")};
        return HeldProcess::spawn(o);
    }

    TempDir dir;
    std::string client, helperProgram, indexTool, socket, log;
    std::unique_ptr<HeldProcess> helper;
};

using test::TestUser;

// Alice has a drive the desktop mounted for her (/media/<alice>/<label>), with a private folder
// and a process of hers on it; Bob has a drive whose root folder he owns. Both call the helper
// through the real app.
class HelperAttackTest : public HelperIntegrationTest {
protected:
    // A user is removed only once nothing runs as that user: the helper may run as one of them.
    void TearDown() override {
        helper.reset();
        aliceHolder.reset();
    }

    void SetUp() override {
        HelperIntegrationTest::SetUp();
        if (IsSkipped())
            return;
        alice = TestUser::create("hlpa");
        bob = TestUser::create("hlpb");
        ASSERT_TRUE(alice && bob) << "cannot make test users";
        const std::string pid = std::to_string(::getpid());
        std::string why;
        aliceDrive = LoopDrive::create(
            {.labels = {"QT-HLP-A" + pid}, .mountRoot = "/media/" + alice->name()}, &why);
        ASSERT_TRUE(aliceDrive) << why;
        aliceMount = aliceDrive->mountPaths().at(0);
        ASSERT_EQ(aliceMount, "/media/" + alice->name() + "/QT-HLP-A" + pid);
        bobDrive = drive("QT-HLP-B" + pid, bob->uid());
        ASSERT_TRUE(bobDrive);
        bobMount = bobDrive->mountPaths().at(0);

        // Alice's private folder and her process reading a file in it.
        const std::string secret = aliceDrive->makeFile("private/secret-plans.txt");
        ASSERT_EQ(::chown((aliceMount + "/private").c_str(), alice->uid(), alice->uid()), 0);
        ASSERT_EQ(::chmod((aliceMount + "/private").c_str(), 0700), 0);
        ASSERT_EQ(::chown(secret.c_str(), alice->uid(), alice->uid()), 0);
        aliceHolder = HeldProcess::holder({"--read", secret}, alice->uid());
        ASSERT_TRUE(aliceHolder);
        startHelper();
    }

    nlohmann::json rawAs(const TestUser& user, const nlohmann::json& request) {
        const Ran ran = runAs(user.uid(), {client, "raw", request.dump()}, clientEnv());
        if (ran.status != 0)
            return nlohmann::json{{"exit", ran.status}};
        return nlohmann::json::parse(ran.out, nullptr, false);
    }
    static nlohmann::json scanOf(const std::string& mount) {
        return {{"method", "scan"}, {"mountPaths", {mount}}};
    }
    static nlohmann::json spotlightOff(const std::string& mount) {
        return {{"method", "setSpotlight"}, {"on", false}, {"mountPath", mount}};
    }
    static nlohmann::json terminateOf(HeldProcess& p, const std::string& mount) {
        return {{"method", "terminate"},
                {"pid", p.pid()},
                {"startTime", *ProcessFacts::startTime(p.pid())},
                {"startTicks", *ProcessFacts::startTicks(p.pid())},
                {"signal", 9},
                {"mountPaths", {mount}}};
    }
    static bool isScanOutput(const nlohmann::json& reply) {
        return reply.is_object() && reply.contains("output") && reply["output"].is_string();
    }

    const nlohmann::json notADrive = {{"output", nullptr},
                                      {"error", "That isn't a mounted drive."}};
    // The refusals of a request about another user's drive: scan, indexing switch, terminate.
    const nlohmann::json anotherUsers = {{"output", nullptr},
                                         {"error", "That drive was mounted for another user."}};
    const nlohmann::json anotherUsersSwitch = {
        {"ok", false}, {"message", "That drive was mounted for another user."}};
    const nlohmann::json anotherUsersEnd = {{"ok", false},
                                            {"message", "the drive was mounted for another user"}};
    std::unique_ptr<TestUser> alice, bob;
    std::unique_ptr<LoopDrive> aliceDrive, bobDrive;
    std::string aliceMount, bobMount;
    std::unique_ptr<HeldProcess> aliceHolder;
};

} // namespace quorvel
