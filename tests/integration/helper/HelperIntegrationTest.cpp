// The real helper on a socket of its own, called by a client that runs as another user, on real
// loop drives held by real processes; and the attacks of ordinary local users on it: each user
// reaches only their own drives, whatever they do to the app they call it from.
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
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// Only root's locate-database builder may be ended, judged by the program file it runs; a user's
// process that merely calls itself "updatedb" is refused like any other.
TEST_F(HelperIntegrationTest, TerminatesRootsBuilderAndRefusesEverythingElse) {
    auto disk = drive("QT-HLP-TERM");
    ASSERT_TRUE(disk);
    const std::string mount = disk->mountPaths().at(0);
    const std::string readFile = disk->makeFile("read.txt");
    const std::string writeFile = disk->makeFile("write.txt");

    const std::string builder = programNamed("updatedb");
    HeldProcess::Options o;
    o.program = builder;
    o.args = {"--read", readFile};
    auto reader = HeldProcess::spawn(o);
    o.args = {"--write", writeFile};
    auto writer = HeldProcess::spawn(o);
    auto renamed =
        HeldProcess::holder({"--name", "updatedb", "--read", readFile}, test::otherUid());
    auto unlisted = HeldProcess::holder({"--read", readFile});
    ASSERT_TRUE(reader && writer && renamed && unlisted);
    const auto startOf = [](const HeldProcess& p) { return *ProcessFacts::startTime(p.pid()); };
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
        {unlisted->pid(), startOf(*unlisted), 15,
         "quorvel-test-holder is not on the helper's list"},
        {renamed->pid(), startOf(*renamed), 9, "quorvel-test-holder is not on the helper's list"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.reason);
        EXPECT_EQ(raw({{"method", "terminate"},
                       {"pid", r.pid},
                       {"startTime", r.startTime},
                       {"signal", r.signal},
                       {"mountPaths", nlohmann::json::array({mount})}}),
                  (nlohmann::json{{"ok", false}, {"message", r.reason}}));
    }
    // The connection's form answers only the flag.
    EXPECT_EQ(call({"terminate", std::to_string(writer->pid()), std::to_string(startOf(*writer)),
                    "15", mount}),
              false);
    EXPECT_TRUE(reader->alive() && writer->alive() && renamed->alive() && unlisted->alive());

    EXPECT_EQ(call({"terminate", std::to_string(reader->pid()), std::to_string(startOf(*reader)),
                    "15", mount}),
              true);
    EXPECT_TRUE(reader->waitGone(30));
    EXPECT_EQ(reader->exitSignal(), SIGTERM);
    const std::string ended =
        "terminate updatedb pid " + std::to_string(reader->pid()) + " sig 15 → ok";
    EXPECT_TRUE(waitFor(10, [&] { return lastLogLine() == ended; })) << lastLogLine();
    EXPECT_TRUE(renamed->alive());
    // The first refusal is written in full; the others of this user in the same minute are
    // merged into a count that follows when the minute ends.
    const auto lines = logLines(3);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "refused terminate pid " + std::to_string(refusals[0].pid) +
                            " sig 15: " + refusals[0].reason);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ended), 1);
    for (size_t i = 2; i < lines.size(); ++i) {
        if (lines[i] == ended)
            continue;
        EXPECT_TRUE(lines[i].ends_with(" from uid " + std::to_string(clientUid) +
                                       " in the last minute"))
            << lines[i];
    }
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

    const auto lines = logLines(3);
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

// A local user made for one test and removed after it, also when the test fails.
class TestUser {
public:
    static std::unique_ptr<TestUser> create(const std::string& tag) {
        std::unique_ptr<TestUser> user(new TestUser);
        user->name_ = "qhlp" + tag + std::to_string(::getpid());
        if (test::run({"/usr/sbin/useradd", "-M", "-N", "-s", "/usr/sbin/nologin", user->name_}) !=
            0)
            return nullptr;
        user->made_ = true;
        const passwd* entry = ::getpwnam(user->name_.c_str());
        if (!entry)
            return nullptr;
        user->uid_ = entry->pw_uid;
        return user;
    }
    ~TestUser() {
        if (made_)
            test::run({"/usr/sbin/userdel", name_});
        ::rmdir(("/media/" + name_).c_str()); // left by a drive mounted for this user
    }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }

private:
    TestUser() = default;
    std::string name_;
    uid_t uid_ = 0;
    bool made_ = false;
};

// Alice has a drive the desktop mounted for her (/media/<alice>/<label>), with a private folder
// and a process of hers on it; Bob has a drive whose root folder he owns. Both call the helper
// through the real app.
class HelperAttackTest : public HelperIntegrationTest {
protected:
    void SetUp() override {
        HelperIntegrationTest::SetUp();
        if (IsSkipped())
            return;
        alice = TestUser::create("a");
        bob = TestUser::create("b");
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
                {"signal", 9},
                {"mountPaths", {mount}}};
    }
    static bool isScanOutput(const nlohmann::json& reply) {
        return reply.is_object() && reply.contains("output") && reply["output"].is_string();
    }

    const nlohmann::json notADrive = {{"output", nullptr},
                                      {"error", "That isn't a mounted drive."}};
    std::unique_ptr<TestUser> alice, bob;
    std::unique_ptr<LoopDrive> aliceDrive, bobDrive;
    std::string aliceMount, bobMount;
    std::unique_ptr<HeldProcess> aliceHolder;
};

TEST_F(HelperAttackTest, AUserReachesOnlyTheirOwnDrives) {
    // Each owner is served for their own drive; Alice's scan names her own file.
    const auto aliceScan = rawAs(*alice, scanOf(aliceMount));
    ASSERT_TRUE(isScanOutput(aliceScan)) << aliceScan.dump();
    EXPECT_NE(aliceScan["output"].get<std::string>().find("secret-plans.txt"), std::string::npos);
    EXPECT_TRUE(isScanOutput(rawAs(*bob, scanOf(bobMount))));

    // Bob on Alice's drive: scan (alone or beside his own), indexing switch and terminate.
    EXPECT_EQ(rawAs(*bob, scanOf(aliceMount)), notADrive);
    EXPECT_EQ(rawAs(*bob, {{"method", "scan"}, {"mountPaths", {bobMount, aliceMount}}}), notADrive);
    EXPECT_EQ(rawAs(*bob, spotlightOff(aliceMount)),
              (nlohmann::json{{"ok", false}, {"message", "That isn't a mounted drive."}}));
    EXPECT_FALSE(fs::exists(aliceMount + "/.trackerignore"));
    EXPECT_EQ(rawAs(*bob, terminateOf(*aliceHolder, aliceMount)),
              (nlohmann::json{{"ok", false}, {"message", "not a mounted drive"}}));
    EXPECT_TRUE(aliceHolder->alive());
    // ... and Alice on Bob's drive, for which she owns nothing.
    EXPECT_EQ(rawAs(*alice, scanOf(bobMount)), notADrive);

    // Nothing was switched; only the refused end is logged.
    const auto lines = logLines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "refused terminate pid " + std::to_string(aliceHolder->pid()) +
                            " sig 9: not a mounted drive");
}

TEST_F(HelperAttackTest, AUserProcessNamedLikeTheBuilderIsNotEnded) {
    // Bob's process calls itself "updatedb" and holds Alice's drive.
    const std::string file = aliceDrive->makeFile("shared.txt");
    auto impostor = HeldProcess::holder({"--name", "updatedb", "--read", file}, bob->uid());
    ASSERT_TRUE(impostor);
    ASSERT_EQ(*ProcessFacts::name(impostor->pid()), "updatedb");

    EXPECT_EQ(rawAs(*bob, terminateOf(*impostor, aliceMount)),
              (nlohmann::json{{"ok", false}, {"message", "not a mounted drive"}}));
    EXPECT_EQ(rawAs(*alice, terminateOf(*impostor, aliceMount)),
              (nlohmann::json{{"ok", false},
                              {"message", "quorvel-test-holder is not on the helper's list"}}));
    EXPECT_TRUE(impostor->alive());
}

// A user namespace in which another program is bind-mounted over the app's path: whatever the
// helper makes of the program, the user is still only that user.
TEST_F(HelperAttackTest, ANamespaceBindMountOverTheAppReachesOnlyOwnDrives) {
    const Ran probe =
        runAs(bob->uid(), {"/usr/bin/unshare", "-Urm", "/bin/true"}, {"PATH=/usr/bin:/bin"});
    if (probe.status != 0)
        GTEST_SKIP() << "this kernel does not let users make namespaces";
    const std::string other = dir.path() + "/other-program";
    fs::copy_file(client, other);
    ::chmod(other.c_str(), 0755);

    const auto viaNamespace = [&](const nlohmann::json& request) {
        const Ran ran = runAs(bob->uid(),
                              {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                               "/usr/bin/mount --bind \"$0\" \"$1\" && exec \"$1\" raw \"$2\"",
                               other, client, request.dump()},
                              clientEnv());
        return ran.status == 0 ? nlohmann::json::parse(ran.out, nullptr, false)
                               : nlohmann::json{{"exit", ran.status}};
    };
    // The trick gets past the program check (no code identity of another process can be
    // trusted on Linux), so the user's own drive is served, and only that.
    EXPECT_TRUE(isScanOutput(viaNamespace(scanOf(bobMount))));
    EXPECT_EQ(viaNamespace(scanOf(aliceMount)), notADrive);
    EXPECT_EQ(viaNamespace(spotlightOff(aliceMount)),
              (nlohmann::json{{"ok", false}, {"message", "That isn't a mounted drive."}}));
    EXPECT_FALSE(fs::exists(aliceMount + "/.trackerignore"));
}

// A library preloaded into the real app sends its own requests from inside the app's process.
TEST_F(HelperAttackTest, APreloadedLibraryReachesOnlyOwnDrives) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime must be the first library of a program; a preloaded one cannot be.
    GTEST_SKIP() << "a preloaded library does not load into a sanitized program";
#endif
    const std::string library = canonical(test::binDir() + "/quorvel-test-preload.so");
    const auto preloaded = [&](const nlohmann::json& request) {
        auto env = clientEnv();
        env.push_back("LD_PRELOAD=" + library);
        env.push_back("QUORVEL_PRELOAD_REQUEST=" + request.dump());
        const Ran ran = runAs(bob->uid(), {client, "version"}, env);
        const auto newline = ran.out.find('\n');
        const std::string first = ran.out.substr(0, newline);
        EXPECT_TRUE(first.starts_with("preload: ")) << ran.out;
        return nlohmann::json::parse(first.substr(std::min(first.size(), size_t{9})), nullptr,
                                     false);
    };
    EXPECT_TRUE(isScanOutput(preloaded(scanOf(bobMount))));
    EXPECT_EQ(preloaded(scanOf(aliceMount)), notADrive);
    EXPECT_EQ(preloaded(terminateOf(*aliceHolder, aliceMount)),
              (nlohmann::json{{"ok", false}, {"message", "not a mounted drive"}}));
    EXPECT_TRUE(aliceHolder->alive());
}

// A FIFO or a device node where the indexing marker belongs is never opened: the switch answers
// at once with a clear failure and leaves it as it was.
TEST_F(HelperAttackTest, AMarkerThatIsNoRegularFileIsAClearFailure) {
    const std::string marker = bobMount + "/.trackerignore";
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "device node");
        ASSERT_EQ(fifo ? ::mkfifo(marker.c_str(), 0666)
                       : ::mknod(marker.c_str(), S_IFCHR | 0666, makedev(1, 3)),
                  0);
        for (const bool on : {false, true}) {
            const auto started = std::chrono::steady_clock::now();
            const auto reply =
                rawAs(*bob, {{"method", "setSpotlight"}, {"on", on}, {"mountPath", bobMount}});
            EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
            EXPECT_EQ(
                reply,
                (nlohmann::json{{"ok", false},
                                {"message", bobMount + ": .trackerignore is not a regular file"}}));
            struct stat st {};
            ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
            EXPECT_EQ(fifo ? S_ISFIFO(st.st_mode) : S_ISCHR(st.st_mode), true);
        }
        ::unlink(marker.c_str());
    }
}

// A program file whose name holds a line break: its refusal is one log line.
TEST_F(HelperAttackTest, ANameWithALineBreakIsOneLogLine) {
    const std::string program = programNamed("quorvel\nrefused terminate pid 1 sig 9: ok");
    HeldProcess::Options o;
    o.program = program;
    o.args = {"--read", bobDrive->makeFile("held.txt")};
    o.uid = bob->uid();
    auto holder = HeldProcess::spawn(o);
    ASSERT_TRUE(holder);
    const auto reply = rawAs(*bob, terminateOf(*holder, bobMount));
    EXPECT_EQ(reply.value("ok", true), false);

    const auto lines = logLines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "refused terminate pid " + std::to_string(holder->pid()) +
                            " sig 9: quorvel\\nrefused terminate pid 1 sig 9: ok is not on the "
                            "helper's list");
}

// A FIFO where the log belongs, even with a reader, neither stalls the helper nor is written to.
TEST_F(HelperIntegrationTest, AFifoAsTheLogNeitherStallsNorIsWritten) {
    fs::create_directories(fs::path(log).parent_path());
    ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
    const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto disk = drive("QT-HLP-FIFO");
    ASSERT_TRUE(disk);
    startHelper();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call({"version"}), "0.9.0 (2)");
    EXPECT_EQ(call({"spotlight", "off", disk->mountPaths().at(0)})[0], true);
    EXPECT_EQ(call({"spotlight", "on", disk->mountPaths().at(0)})[0], true);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    char byte;
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
    EXPECT_TRUE(helper->alive());
}

// The capabilities the installed service keeps are enough for every request: a root scan that
// sees another user's open files, the marker written on a drive root only its owner may write,
// and the end of root's builder.
TEST_F(HelperAttackTest, TheServicesCapabilitiesSufficeForEveryRequest) {
    std::ifstream unit(test::binDir() + "/../Helper/quorvel-helper.service");
    std::string bounding = "--bounding-set=-all";
    for (std::string line; std::getline(unit, line);) {
        if (!line.starts_with("CapabilityBoundingSet="))
            continue;
        std::istringstream caps(line.substr(line.find('=') + 1));
        for (std::string cap; caps >> cap;) {
            std::transform(cap.begin(), cap.end(), cap.begin(), ::tolower);
            bounding += ",+" + cap.substr(4); // without "cap_"
        }
    }
    ASSERT_NE(bounding, "--bounding-set=-all") << "no capability set in the service unit";
    helper.reset();
    fs::remove(socket);
    startHelper({}, "", {"/usr/bin/setpriv", "--nnp", "--inh-caps=-all", bounding});

    const auto scan = rawAs(*alice, scanOf(aliceMount));
    ASSERT_TRUE(isScanOutput(scan)) << scan.dump();
    EXPECT_NE(
        scan["output"].get<std::string>().find("p" + std::to_string(aliceHolder->pid()) + "\n"),
        std::string::npos);

    ASSERT_EQ(::chmod(bobMount.c_str(), 0755), 0);
    EXPECT_EQ(rawAs(*bob, spotlightOff(bobMount)).value("ok", false), true);
    EXPECT_TRUE(fs::exists(bobMount + "/.trackerignore"));
    EXPECT_EQ(rawAs(*bob, {{"method", "setSpotlight"}, {"on", true}, {"mountPath", bobMount}})
                  .value("ok", false),
              true);
    EXPECT_FALSE(fs::exists(bobMount + "/.trackerignore"));

    HeldProcess::Options o;
    o.program = programNamed("updatedb");
    o.args = {"--read", bobDrive->makeFile("indexed.txt")};
    auto builder = HeldProcess::spawn(o);
    ASSERT_TRUE(builder);
    auto request = terminateOf(*builder, bobMount);
    request["signal"] = 15;
    EXPECT_EQ(rawAs(*bob, request), (nlohmann::json{{"ok", true}, {"message", ""}}));
    EXPECT_TRUE(builder->waitGone(30));
}

} // namespace
} // namespace quorvel
