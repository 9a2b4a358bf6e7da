// The real helper on a socket of its own, called by a client that runs as another user, on real
// loop drives held by real processes; and the attacks of ordinary local users on it: each user
// reaches only their own drives, whatever they do to the app they call it from.
#include "Shared/LsofParser.h"
#include "Shared/ProcessFacts.h"
#include "Shared/Text.h"
#include "Shared/UniqueFd.h"
#include "tests/integration/helper/HelperFixture.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvel {
namespace {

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

// btrfs gives each subvolume a device number of its own, which lsof does not match: the helper
// finds root's and another user's writers there all the same, which the user's own look cannot.
TEST_F(HelperIntegrationTest, RootScanSeesWritersOnEverySubvolumeOfABtrfsDrive) {
    std::string why;
    auto disk =
        LoopDrive::create({.labels = {"QT-HLP-BTRFS"}, .sizeMiB = 160, .fsType = "btrfs"}, &why);
    ASSERT_TRUE(disk) << why;
    const std::string m = disk->mountPaths().at(0);
    ASSERT_EQ(::chown(m.c_str(), clientUid, clientUid), 0);
    ASSERT_EQ(test::run({"/usr/bin/btrfs", "-q", "subvolume", "create", m + "/sub"}, &why), 0)
        << why;
    ASSERT_EQ(::chmod((m + "/sub").c_str(), 01777), 0);
    auto rootWriter = HeldProcess::holder({"--write", m + "/sub/root.log"});
    auto otherWriter = HeldProcess::holder({"--write", m + "/sub/other.log"}, test::otherUid());
    ASSERT_TRUE(rootWriter && otherWriter);
    startHelper();

    const auto text = call({"scan", m});
    ASSERT_TRUE(text.is_string()) << text.dump();
    const auto records = LsofParser::parse(text.get<std::string>());
    const auto writesTo = [&](pid_t pid, const std::string& path) {
        const auto record = std::find_if(records.begin(), records.end(),
                                         [&](const LsofProcess& r) { return r.pid == pid; });
        if (record == records.end())
            return false;
        const auto writes = record->writeFiles();
        return std::any_of(writes.begin(), writes.end(),
                           [&](const OpenFile& f) { return f.path == path; });
    };
    EXPECT_TRUE(writesTo(rootWriter->pid(), m + "/sub/root.log")) << text.get<std::string>();
    EXPECT_TRUE(writesTo(otherWriter->pid(), m + "/sub/other.log")) << text.get<std::string>();
    // Each process once: the app keeps a pid's first record only.
    for (const auto& record : records)
        EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                [&](const LsofProcess& r) { return r.pid == record.pid; }),
                  1)
            << record.pid;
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
    const auto startOf = [](const HeldProcess& p) { return *ProcessFacts::startTicks(p.pid()); };
    startHelper();

    struct Refusal {
        int32_t pid;
        uint64_t startTicks;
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
                       {"startTime", 1700000000000000},
                       {"startTicks", r.startTicks},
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
    // Every refusal is a line of its own with its details, and so is the signal.
    std::vector<std::string> expected = {"started (version 0.9.0 (2))"};
    for (const auto& r : refusals)
        expected.push_back("refused terminate pid " + std::to_string(r.pid) + " sig " +
                           std::to_string(r.signal) + ": " + r.reason);
    expected.push_back("refused terminate pid " + std::to_string(writer->pid()) +
                       " sig 15: it is writing to the drive");
    expected.push_back(ended);
    EXPECT_EQ(logLines(expected.size()), expected);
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

// Connections wait in a queue as long as the system allows until the helper takes them in: one
// user's flood while the helper is busy (here: stopped) does not make the queue refuse another
// user's connection, as a queue of 64 did.
TEST_F(HelperIntegrationTest, TheListenQueueIsAsLongAsTheSystemAllows) {
    startHelper();
    const auto most = parseWhole<int>(trimmed(readFile("/proc/sys/net/core/somaxconn").value()));
    ASSERT_TRUE(most);
    const int tries = std::min(*most, 600);
    ::kill(helper->pid(), SIGSTOP);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    std::vector<UniqueFd> waiting;
    int refused = 0;
    for (int i = 0; i < tries; ++i) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ASSERT_GE(fd.get(), 0);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            waiting.push_back(std::move(fd));
        else
            ++refused;
    }
    ::kill(helper->pid(), SIGCONT);
    waiting.clear();
    EXPECT_EQ(refused, 0) << "of " << tries;
    EXPECT_EQ(call({"version"}), "0.9.0 (2)");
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

    const nlohmann::json off = call({"indexing", "off", mount});
    ASSERT_TRUE(off.is_array()) << off.dump();
    EXPECT_EQ(off[0], true);
    EXPECT_NE(off[1].get<std::string>().find("Indexing disabled."), std::string::npos);
    EXPECT_TRUE(fs::exists(mount + "/.trackerignore"));
    EXPECT_NE(status().find("Indexing disabled."), std::string::npos);

    const nlohmann::json on = call({"indexing", "on", mount});
    EXPECT_EQ(on[0], true);
    EXPECT_FALSE(fs::exists(mount + "/.trackerignore"));
    EXPECT_NE(status().find("Indexing enabled."), std::string::npos);

    // Not a mounted drive: refused, and only answered.
    EXPECT_EQ(call({"indexing", "off", "/"}),
              (nlohmann::json{false, "That isn't a mounted drive."}));

    // Each switch is a line of its own, also the second within a minute.
    EXPECT_EQ(logLines(3),
              (std::vector<std::string>{
                  "started (version 0.9.0 (2))",
                  "quorvel-index -i off " + mount + " → 0 " + mount + ": Indexing disabled.",
                  "quorvel-index -i on " + mount + " → 0 " + mount + ": Indexing enabled.",
              }));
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

TEST_F(HelperAttackTest, AUserReachesOnlyTheirOwnDrives) {
    // Each owner is served for their own drive; Alice's scan names her own file.
    const auto aliceScan = rawAs(*alice, scanOf(aliceMount));
    ASSERT_TRUE(isScanOutput(aliceScan)) << aliceScan.dump();
    EXPECT_NE(aliceScan["output"].get<std::string>().find("secret-plans.txt"), std::string::npos);
    EXPECT_TRUE(isScanOutput(rawAs(*bob, scanOf(bobMount))));

    // Bob on Alice's drive: scan (alone or beside his own), indexing switch and terminate.
    EXPECT_EQ(rawAs(*bob, scanOf(aliceMount)), anotherUsers);
    EXPECT_EQ(rawAs(*bob, {{"method", "scan"}, {"mountPaths", {bobMount, aliceMount}}}),
              anotherUsers);
    EXPECT_EQ(rawAs(*bob, spotlightOff(aliceMount)), anotherUsersSwitch);
    EXPECT_FALSE(fs::exists(aliceMount + "/.trackerignore"));
    EXPECT_EQ(rawAs(*bob, terminateOf(*aliceHolder, aliceMount)), anotherUsersEnd);
    EXPECT_TRUE(aliceHolder->alive());
    // ... and Alice on Bob's drive, for which she owns nothing.
    EXPECT_EQ(rawAs(*alice, scanOf(bobMount)), anotherUsers);

    // Nothing was switched; of the refusals only the terminate's is logged.
    EXPECT_EQ(logLines(2), (std::vector<std::string>{
                               "started (version 0.9.0 (2))",
                               "refused terminate pid " + std::to_string(aliceHolder->pid()) +
                                   " sig 9: the drive was mounted for another user",
                           }));
}

TEST_F(HelperAttackTest, AUserProcessNamedLikeTheBuilderIsNotEnded) {
    // Bob's process calls itself "updatedb" and holds Alice's drive.
    const std::string file = aliceDrive->makeFile("shared.txt");
    auto impostor = HeldProcess::holder({"--name", "updatedb", "--read", file}, bob->uid());
    ASSERT_TRUE(impostor);
    ASSERT_EQ(*ProcessFacts::name(impostor->pid()), "updatedb");

    EXPECT_EQ(rawAs(*bob, terminateOf(*impostor, aliceMount)), anotherUsersEnd);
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
    EXPECT_EQ(viaNamespace(scanOf(aliceMount)), anotherUsers);
    EXPECT_EQ(viaNamespace(spotlightOff(aliceMount)), anotherUsersSwitch);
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
    EXPECT_EQ(preloaded(scanOf(aliceMount)), anotherUsers);
    EXPECT_EQ(preloaded(terminateOf(*aliceHolder, aliceMount)), anotherUsersEnd);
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
    UniqueFd reader(::open(log.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_GE(reader.get(), 0);
    auto disk = drive("QT-HLP-FIFO");
    ASSERT_TRUE(disk);
    startHelper();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call({"version"}), "0.9.0 (2)");
    EXPECT_EQ(call({"indexing", "off", disk->mountPaths().at(0)})[0], true);
    EXPECT_EQ(call({"indexing", "on", disk->mountPaths().at(0)})[0], true);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    char byte;
    EXPECT_LE(::read(reader.get(), &byte, 1), 0);
    reader.reset();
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

    auto builder = locateBuilderOn(*bobDrive);
    ASSERT_TRUE(builder);
    auto request = terminateOf(*builder, bobMount);
    request["signal"] = 15;
    EXPECT_EQ(rawAs(*bob, request), (nlohmann::json{{"ok", true}, {"message", ""}}));
    EXPECT_TRUE(builder->waitGone(30));
}

} // namespace
} // namespace quorvel
