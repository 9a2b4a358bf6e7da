#include "Helper/HelperService.h"

#include "Helper/HelperLog.h"
#include "Helper/IdleClock.h"
#include "Shared/HelperProtocol.h"
#include "Shared/LsofParser.h"
#include "Shared/Text.h"
#include "Shared/UniqueFd.h"
#include "Shared/Utf8.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TextLines.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quorvel {
namespace {

constexpr int32_t ownPid = 5000;

// The helper's view of the system, all made up: which paths are drives, which processes run,
// what lsof and the indexing tool print, and which signals were sent.
class HelperServiceTest : public ::testing::Test {
protected:
    std::set<std::string> mounts = {"/media/A", "/media/B"};
    static constexpr uint32_t program = S_IFREG | 0755;
    std::map<int32_t, HelperService::Process> processes = {
        {42, {"updatedb", 1700000000123456, 0, 0, "/usr/bin/updatedb", 0, program, 0, {}, {}}},
        {43, {"bash", 1700000000000001, 0, 0, "/usr/bin/bash", 0, program, 0, {}, {}}},
        // A user's own program, under the builder's name.
        {44,
         {"updatedb", 1700000000000002, 1000, 1000, "/home/u/updatedb", 1000, program, 0, {}, {}}},
    };
    std::string lsofOutput = "p42\ncupdatedb\nR1\nu0\nf3\ntREG\nar\nn/media/A/file\n";
    // How the lsof run ends, beyond its output: a clean exit unless a test says otherwise.
    Subprocess::Result lsofEnd = {0, "", "", false};
    Subprocess::Result indexResult = {0, "/media/A: Indexing disabled.\n", "", false};
    std::error_code signalError;
    // Whether the process runs the program it ran when it was read, each time it is asked.
    bool sameProgram = true;
    // What the service did, in order: "lsof", "program check", "signal".
    std::vector<std::string> steps;

    std::vector<std::pair<std::string, std::vector<std::string>>> runs;
    std::vector<std::pair<int32_t, int32_t>> signals;
    std::vector<std::string> logLines;
    // With byUser, the lines of a user's request and the signals apart, with the user.
    bool byUser = false;
    std::vector<std::pair<uint32_t, std::string>> userLines, signalLines;
    int touches = 0;
    size_t maxReplyBytes = HelperProtocol::maxReplyBytes;
    // What lsof misses on the drives (btrfs subvolumes, mapped files), by the paths asked about.
    std::vector<LsofProcess> missed;
    std::vector<std::vector<std::string>> missedAsked;
    int tableReadings = 0;

    // Root asks about any drive; user 1000 owns only /media/A.
    HelperService service(uint32_t callerUid = 0) {
        HelperService::Environment env;
        env.log = [this](const std::string& line) { logLines.push_back(line); };
        if (byUser) {
            env.logForUser = [this](uint32_t uid, const std::string& line) {
                userLines.emplace_back(uid, line);
            };
            env.logSignal = [this](uint32_t uid, const std::string& line) {
                signalLines.emplace_back(uid, line);
            };
        }
        env.touch = [this] { ++touches; };
        env.mountTable = [this] {
            ++tableReadings;
            return std::vector<MountEntry>{};
        };
        env.isMountPoint = [this](const std::string& path, const std::vector<MountEntry>&) {
            return mounts.contains(path);
        };
        env.mayAskAbout = [](const std::string& path, uint32_t uid,
                             const std::vector<MountEntry>&) {
            return uid == 0 || (uid == 1000 && path == "/media/A");
        };
        env.process = [this](int32_t pid) -> std::optional<HelperService::Process> {
            auto it = processes.find(pid);
            if (it == processes.end())
                return std::nullopt;
            return it->second;
        };
        env.sameProgram = [this](const HelperService::Process&) {
            steps.push_back("program check");
            return sameProgram;
        };
        env.sendSignal = [this](const HelperService::Process& process, int32_t signal) {
            steps.push_back("signal");
            const auto it = std::find_if(processes.begin(), processes.end(), [&](const auto& p) {
                return p.second.startTime == process.startTime;
            });
            signals.emplace_back(it == processes.end() ? -1 : it->first, signal);
            return signalError;
        };
        env.run = [this](const std::string& path, const std::vector<std::string>& args, double,
                         size_t maxStdoutBytes) {
            runs.emplace_back(path, args);
            steps.push_back(path == "/usr/bin/lsof" ? "lsof" : path);
            if (path != "/usr/bin/lsof")
                return indexResult;
            Subprocess::Result run = lsofEnd;
            run.stdout = lsofOutput.substr(0, maxStdoutBytes);
            run.stdoutCut = lsofOutput.size() > maxStdoutBytes;
            return run;
        };
        env.filesLsofMisses = [this](const std::vector<std::string>& paths,
                                     const std::vector<MountEntry>&) {
            missedAsked.push_back(paths);
            return missed;
        };
        env.maxReplyBytes = maxReplyBytes;
        env.indexToolPath = "/opt/quorvel-index";
        env.ownPid = ownPid;
        return HelperService(env, callerUid);
    }
};

TEST_F(HelperServiceTest, ScanRefusesAnythingButOneToSixteenMountPoints) {
    const std::vector<std::string> seventeen(17, "/media/A");
    const std::vector<std::vector<std::string>> refused = {
        {}, seventeen, {"/"}, {"/media/A", "/"}, {"/media/A/folder"}};
    for (const auto& paths : refused) {
        SCOPED_TRACE(paths.size());
        EXPECT_EQ(service().scan({paths}),
                  (ScanReply{std::nullopt, "That isn't a mounted drive."}));
    }
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(logLines.empty()) << "only terminate logs its refusals";
}

TEST_F(HelperServiceTest, ScanAnswersRawLsofOutputOfTheGivenPaths) {
    lsofOutput = "not parsed here";
    EXPECT_EQ(service().scan({{"/media/B", "/media/A"}}),
              (ScanReply{"not parsed here", std::nullopt}));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, "/usr/bin/lsof");
    EXPECT_EQ(runs[0].second, (std::vector<std::string>{"-w", "-n", "-P", "-F", "pcRuftaGn", "--",
                                                        "/media/B", "/media/A"}));
    EXPECT_EQ(touches, 2);
    EXPECT_EQ(tableReadings, 1); // one reading of the mount table serves every path
}

// What lsof misses on another subvolume of the drive joins the answer: to the record of a process
// lsof saw, else as a record of its own; the helper's own process is left out. The app keeps a
// pid's first record, so nothing may come as a second one.
TEST_F(HelperServiceTest, ScanAddsWhatLsofMissesOnTheDrive) {
    missed = {
        {42, "updatedb", 0, 1, {{"4", 'w', "REG", "/media/A/@sub/new\nline ^A"}}},
        {42, "updatedb", 0, 1, {{"3", 'r', "REG", "/media/A/file"}}}, // lsof saw this one
        {77, "root-writer", 0, 1, {{"cwd", std::nullopt, "DIR", "/media/A/@sub"}}},
        {ownPid, "QuorvelHelper", 0, 1, {{"5", 'r', "REG", "/media/A/@sub/x"}}},
    };
    const auto reply = service().scan({{"/media/A"}});
    ASSERT_TRUE(reply.output) << reply.error.value_or("");
    EXPECT_EQ(missedAsked, (std::vector<std::vector<std::string>>{{"/media/A"}}));
    EXPECT_EQ(
        LsofParser::parse(*reply.output),
        (std::vector<LsofProcess>{
            {42,
             "updatedb",
             0,
             1,
             {{"3", 'r', "REG", "/media/A/file"}, {"4", 'w', "REG", "/media/A/@sub/new\nline ^A"}}},
            {77, "root-writer", 0, 1, {{"cwd", std::nullopt, "DIR", "/media/A/@sub"}}},
        }));

    // Nothing missed: lsof's text as it came.
    missed = {{42, "updatedb", 0, 1, {{"3", 'r', "REG", "/media/A/file"}}}};
    EXPECT_EQ(service().scan({{"/media/A"}}).output, lsofOutput);
}

// lsof prints a control byte as a caret pair and a caret as it stands; the text the helper writes
// again says which it was, by the file that exists (the process here has no link to read).
TEST_F(HelperServiceTest, ScanWithWhatLsofMissedKeepsTheFilesTrueNames) {
    const test::TempDir dir;
    const std::string control = dir.path() + "/a\x02"
                                             "b",
                      caret = dir.path() + "/Q^Report";
    for (const auto& name : {control, caret})
        ASSERT_TRUE(std::ofstream(name).good()) << name;
    lsofOutput = "p4242424\ncgone\nu0\nf3\ntREG\nar\nn" + dir.path() + "/a^Bb\nf4\ntREG\nar\nn" +
                 caret + "\n";
    missed = {{77, "root-writer", 0, 1, {{"cwd", std::nullopt, "DIR", "/media/A/@sub"}}}};
    const auto reply = service().scan({{"/media/A"}});
    ASSERT_TRUE(reply.output) << reply.error.value_or("");
    const auto records = LsofParser::parse(*reply.output);
    ASSERT_EQ(records.size(), 2u);
    ASSERT_EQ(records[0].files.size(), 2u);
    EXPECT_EQ(records[0].files[0].path, control);
    EXPECT_EQ(records[0].files[1].path, caret);
}

// Only an lsof that ran to its end is a look at the drive; lsof says 1 when a path has no
// holder. A run cut short answers an error, whatever it printed, never an empty "nothing".
TEST_F(HelperServiceTest, ScanAnswersOnlyALookThatRanToItsEnd) {
    struct Case {
        const char* name;
        Subprocess::Result end;
        std::string output;
        std::optional<std::string> error;
    };
    const std::string held = lsofOutput;
    const Case cases[] = {
        {"exit 0", {0, "", "", false}, held, std::nullopt},
        {"exit 1, nothing found", {1, "", "", false}, "", std::nullopt},
        {"exit 1, a second path without holders", {1, "", "", false}, held, std::nullopt},
        {"out of time", {15, "", "", true, true}, held, "lsof ran out of time"},
        {"out of time, nothing yet", {9, "", "", true, true}, "", "lsof ran out of time"},
        {"ended by a signal", {9, "", "", false, true}, "", "lsof was ended by signal 9"},
        {"could not start",
         {-1, "", "/usr/bin/lsof: No such file", false},
         "",
         "lsof could not be started"},
        {"an error of its own",
         {1, "", "lsof: can't malloc\nmore\n", false},
         "",
         "lsof failed with status 1: lsof: can't malloc"},
        {"another status", {2, "", "", false}, held, "lsof failed with status 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lsofEnd = c.end;
        lsofOutput = c.output;
        const ScanReply expected =
            c.error ? ScanReply{std::nullopt, c.error} : ScanReply{c.output, std::nullopt};
        EXPECT_EQ(service().scan({{"/media/A"}}), expected);
    }
}

// The answer never grows beyond what the app reads: lsof output is kept only up to that size,
// and an answer that escaping takes beyond it is refused the same way.
TEST_F(HelperServiceTest, ScanTooLargeForTheAppIsAnErrorNotAGrowingAnswer) {
    maxReplyBytes = 200;
    const std::string refused =
        R"({"error":"too many open files on the drive to list","output":null})";
    lsofOutput = std::string(201, 'n');
    EXPECT_EQ(service().scan({{"/media/A"}}),
              (ScanReply{std::nullopt, "too many open files on the drive to list"}));
    EXPECT_EQ(service().handle(HelperProtocol::encodeRequest(ScanRequest{{"/media/A"}})), refused);

    lsofOutput = std::string(150, '\n'); // fits, but each line feed is two bytes in the answer
    EXPECT_EQ(service().scan({{"/media/A"}}).output, lsofOutput);
    EXPECT_EQ(service().handle(HelperProtocol::encodeRequest(ScanRequest{{"/media/A"}})), refused);

    lsofOutput = "p42\n";
    const auto fits = service().handle(HelperProtocol::encodeRequest(ScanRequest{{"/media/A"}}));
    ASSERT_TRUE(fits);
    EXPECT_EQ(HelperProtocol::decodeScanReply(*fits).value, (ScanReply{"p42\n", std::nullopt}));
}

TEST_F(HelperServiceTest, SetSpotlightRunsTheToolAndLogs) {
    EXPECT_EQ(service().setSpotlight({false, "/media/A"}),
              (OkReply{true, "/media/A: Indexing disabled."}));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, "/opt/quorvel-index");
    EXPECT_EQ(runs[0].second, (std::vector<std::string>{"-i", "off", "/media/A"}));
    EXPECT_EQ(logLines, (std::vector<std::string>{
                            "quorvel-index -i off /media/A → 0 /media/A: Indexing disabled."}));

    // A tool that could not start: status -1, whatever text there was, and false.
    logLines.clear();
    indexResult = {-1, "", "No such file or directory\n", false};
    EXPECT_EQ(service().setSpotlight({true, "/media/A"}),
              (OkReply{false, "No such file or directory"}));
    EXPECT_EQ(logLines.at(0), "quorvel-index -i on /media/A → -1 No such file or directory");
}

TEST_F(HelperServiceTest, SetSpotlightOnSomethingElseRefusesWithoutALogLine) {
    EXPECT_EQ(service().setSpotlight({false, "/"}),
              (OkReply{false, "That isn't a mounted drive."}));
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(logLines.empty());
}

// A value of a line longer than the log takes is cut there, saying its length: a mount path of
// a megabyte of direction overrides makes a line of about a kilobyte, not of six megabytes.
TEST_F(HelperServiceTest, LongValuesAreCutInTheLogLine) {
    std::string overrides;
    for (int i = 0; i < 1 << 18; ++i)
        overrides += "\u202e";
    const std::string path = "/media/" + overrides;
    mounts.insert(path);
    indexResult = {0, path + ": Indexing disabled.\n", "", false};
    EXPECT_TRUE(service().setSpotlight({false, path}).ok);
    ASSERT_EQ(logLines.size(), 1u);
    const std::string& line = logLines[0];
    const std::string pathCut = " (" + std::to_string(path.size()) + " bytes)";
    const std::string textCut = " (" + std::to_string(path.size() + 20) + " bytes)";
    EXPECT_TRUE(line.starts_with("quorvel-index -i off /media/\u202e")) << line.substr(0, 80);
    EXPECT_NE(line.find("\u2026" + pathCut + " \u2192 0 /media/"), std::string::npos);
    EXPECT_TRUE(line.ends_with("\u2026" + textCut));
    EXPECT_LE(HelperLog::escaped(line).size(), 2 * HelperLog::maxFieldBytes + 40);
}

// Every refusal, in the order the checks are made: the first failed check answers.
TEST_F(HelperServiceTest, TerminateRefusesAtTheFirstFailedCheck) {
    struct Case {
        const char* name;
        TerminateRequest request;
        std::string lsof;
        std::string reason;
        std::vector<LsofProcess> missed = {};
    };
    const std::string reading = lsofOutput;
    const std::string writing = "p42\ncupdatedb\nf4\ntREG\naw\nn/media/A/out\n";
    const uint64_t start = 1700000000123456;
    const Case cases[] = {
        {"no paths", {42, start, 15, {}, 0}, reading, "not a mounted drive"},
        {"seventeen paths",
         {42, start, 15, std::vector<std::string>(17, "/media/A"), 0},
         reading,
         "not a mounted drive"},
        {"a folder inside a drive",
         {42, start, 15, {"/media/A/x"}, 0},
         reading,
         "not a mounted drive"},
        {"bad path before bad pid", {0, start, 15, {"/"}, 0}, reading, "not a mounted drive"},
        {"pid 1", {1, start, 15, {"/media/A"}, 0}, reading, "bad request"},
        {"negative pid", {-42, start, 15, {"/media/A"}, 0}, reading, "bad request"},
        {"own pid", {ownPid, start, 15, {"/media/A"}, 0}, reading, "bad request"},
        {"signal 2", {42, start, 2, {"/media/A"}, 0}, reading, "bad request"},
        {"signal 1", {42, start, 1, {"/media/A"}, 0}, reading, "bad request"},
        {"gone", {77, start, 15, {"/media/A"}, 0}, reading, "already gone"},
        {"stale start ticks",
         {42, start, 15, {"/media/A"}, 1},
         reading,
         "a different process now has that number"},
        {"not listed",
         {43, 1700000000000001, 9, {"/media/A"}, 0},
         reading,
         "bash is not on the helper's list"},
        {"a user's process named like a builder",
         {44, 1700000000000002, 15, {"/media/A"}, 0},
         "p44\ncupdatedb\nf3\ntREG\nar\nn/media/A/file\n",
         "updatedb is not on the helper's list"},
        {"does not hold it",
         {42, start, 15, {"/media/A"}, 0},
         "p99\ncother\n",
         "it no longer holds the drive"},
        {"lsof gave nothing", {42, start, 15, {"/media/A"}, 0}, "", "it no longer holds the drive"},
        {"writing", {42, start, 9, {"/media/A"}, 0}, writing, "it is writing to the drive"},
        // On another btrfs subvolume of the drive, which lsof does not look at.
        {"writing where lsof does not look",
         {42, start, 15, {"/media/A"}, 0},
         reading,
         "it is writing to the drive",
         {{42, "updatedb", 0, 1, {{"9", 'w', "REG", "/media/A/@sub/out"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        missed = c.missed;
        lsofOutput = c.lsof;
        lsofEnd = {c.lsof.empty() ? 1 : 0, "", "", false};
        logLines.clear();
        EXPECT_EQ(service().terminate(c.request), (OkReply{false, c.reason}));
        EXPECT_EQ(logLines, (std::vector<std::string>{
                                "refused terminate pid " + std::to_string(c.request.pid) + " sig " +
                                std::to_string(c.request.signal) + ": " + c.reason}));
    }
    EXPECT_TRUE(signals.empty());
}

// A re-check cut short cannot tell that the process let go of the drive, nor that it writes
// nothing: nothing is signalled.
TEST_F(HelperServiceTest, TerminateRefusesWhenItsCheckOfTheDriveWasCutShort) {
    const std::pair<Subprocess::Result, std::string> ends[] = {
        {{15, "", "", true, true}, "lsof ran out of time"},
        {{9, "", "", false, true}, "lsof was ended by signal 9"},
        {{-1, "", "not found", false}, "lsof could not be started"},
    };
    for (const auto& [end, why] : ends) {
        SCOPED_TRACE(why);
        for (const std::string output : {"", "p42\ncupdatedb\n"}) {
            lsofEnd = end;
            lsofOutput = output;
            EXPECT_EQ(service().terminate({42, 1700000000123456, 15, {"/media/A"}, 0}),
                      (OkReply{false, "could not check the drive: " + why}));
        }
    }
    EXPECT_TRUE(signals.empty());
}

// Each line names the user who asked, so the log can keep each user to their budget; a signal
// is told apart, as it is always written.
TEST_F(HelperServiceTest, LinesNameTheUserWhoAsked) {
    byUser = true;
    service(1000).terminate({1, 1, 15, {"/media/A"}, 0});
    service(0).setSpotlight({true, "/media/B"});
    service(1000).terminate({42, 1700000000123456, 15, {"/media/A"}, 0});
    EXPECT_EQ(userLines, (std::vector<std::pair<uint32_t, std::string>>{
                             {1000, "refused terminate pid 1 sig 15: bad request"},
                             {0, "quorvel-index -i on /media/B \u2192 0 /media/A: Indexing "
                                 "disabled."}}));
    EXPECT_EQ(signalLines, (std::vector<std::pair<uint32_t, std::string>>{
                               {1000, "terminate updatedb pid 42 sig 15 \u2192 ok"}}));
    EXPECT_TRUE(logLines.empty());
}

TEST_F(HelperServiceTest, TerminateSignalsAListedReaderAndLogs) {
    // The microseconds sent moved with the clock since the app read them; the ticks did not.
    EXPECT_EQ(service().terminate(
                  {42, 1700000000123456 + 3'600'000'000, 15, {"/media/A", "/media/B"}, 0}),
              (OkReply{true, ""}));
    EXPECT_EQ(signals, (std::vector<std::pair<int32_t, int32_t>>{{42, 15}}));
    EXPECT_EQ(logLines, (std::vector<std::string>{"terminate updatedb pid 42 sig 15 → ok"}));
    // The fresh lsof looked at the same paths, in order.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(runs[0].second.end() - 2, runs[0].second.end()),
              (std::vector<std::string>{"/media/A", "/media/B"}));
    EXPECT_EQ(touches, 2);
}

// The process exec'd another program while it was checked (same number, same start, same
// handle): the last look, right before the signal, refuses it.
TEST_F(HelperServiceTest, TerminateLooksAtTheProgramAgainRightBeforeTheSignal) {
    const TerminateRequest request{42, 1700000000123456, 15, {"/media/A"}, 0};
    EXPECT_EQ(service().terminate(request), (OkReply{true, ""}));
    EXPECT_EQ(steps, (std::vector<std::string>{"lsof", "program check", "signal"}));

    steps.clear();
    logLines.clear();
    sameProgram = false;
    EXPECT_EQ(service().terminate(request),
              (OkReply{false, "a different process now has that number"}));
    EXPECT_EQ(steps, (std::vector<std::string>{"lsof", "program check"}));
    EXPECT_EQ(logLines, (std::vector<std::string>{
                            "refused terminate pid 42 sig 15: a different process now has that "
                            "number"}));
    EXPECT_EQ(signals.size(), 1u); // the first request's alone
}

TEST_F(HelperServiceTest, FailedSignalAnswersTheSystemText) {
    signalError = systemError(ESRCH);
    EXPECT_EQ(service().terminate({42, 1700000000123456, 9, {"/media/A"}, 0}),
              (OkReply{false, "No such process"}));
    EXPECT_EQ(logLines.at(0), "terminate updatedb pid 42 sig 9 → errno 3");
}

// A user reaches only their own drives; another user's mounted drive is refused as such. Only a
// refused terminate is logged.
TEST_F(HelperServiceTest, AUserAsksOnlyAboutTheirOwnDrives) {
    EXPECT_EQ(service(1000).scan({{"/media/A"}}), (ScanReply{lsofOutput, std::nullopt}));
    EXPECT_EQ(service(1000).setSpotlight({false, "/media/A"}).ok, true);
    EXPECT_EQ(service(1000).terminate({42, 1700000000123456, 15, {"/media/A"}, 0}),
              (OkReply{true, ""}));
    runs.clear();
    logLines.clear();
    signals.clear();

    const std::string another = "That drive was mounted for another user.";
    for (const uint32_t uid : {1000u, 1001u}) {
        SCOPED_TRACE(uid);
        const std::vector<std::string> theirs = {uid == 1000 ? "/media/B" : "/media/A"};
        EXPECT_EQ(service(uid).scan({{"/media/A", "/media/B"}}),
                  (ScanReply{std::nullopt, another}));
        EXPECT_EQ(service(uid).scan({theirs}), (ScanReply{std::nullopt, another}));
        EXPECT_EQ(service(uid).setSpotlight({false, theirs[0]}), (OkReply{false, another}));
        EXPECT_EQ(service(uid).terminate({42, 1700000000123456, 15, theirs, 0}),
                  (OkReply{false, "the drive was mounted for another user"}));
        EXPECT_EQ(service(uid).scan({{"/media/C"}}),
                  (ScanReply{std::nullopt, "That isn't a mounted drive."}));
    }
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(signals.empty());
    // Only the refused terminates are logged.
    const std::string refusedEnd =
        "refused terminate pid 42 sig 15: the drive was mounted for another user";
    EXPECT_EQ(logLines, (std::vector<std::string>{refusedEnd, refusedEnd}));
}

TEST_F(HelperServiceTest, HandleDecodesDispatchesAndDropsMalformedRequests) {
    const auto reply = service().handle(HelperProtocol::encodeRequest(VersionRequest{}));
    ASSERT_TRUE(reply);
    auto version = HelperProtocol::decodeVersionReply(*reply);
    ASSERT_TRUE(version.ok());
    EXPECT_EQ(version.value->version, HelperService::versionString());

    for (const char* bad :
         {"", "{}", "{\"method\":\"scan\",\"mountPaths\":[1]}", "{\"method\":\"reboot\"}"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(service().handle(bad), std::nullopt);
    }
    EXPECT_TRUE(runs.empty());
}

TEST(HelperLogTest, LineIsUtcTimeTwoBlanksAndMessage) {
    const auto time = std::chrono::system_clock::from_time_t(1740838029); // 2025-03-01 14:07:09
    EXPECT_EQ(logLine(time, "started (version 0.9.0 (2))"),
              "2025-03-01T14:07:09Z  started (version 0.9.0 (2))\n");
}

// What a name may carry to fake or hide a log line is shown as an escape: C0 and C1 controls,
// the bidirectional controls, the invisible characters and bytes that are no UTF-8; a backslash
// is doubled, so no name passes for an escape. Other text passes as it is.
TEST(HelperLogTest, ControlsOverridesAndBadBytesAreEscapedSoOneMessageIsOneLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\nb\rc\td\x1b[2Je\x7f", "a\\nb\\rc\\td\\x1b[2Je\\x7f"},
        {"next\xc2\x85line \xc2\x9b"
         "31m \xc2\x80",
         "next\\u0085line \\u009b31m \\u0080"},
        {"evil\xe2\x80\xaetxt.exe \xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9",
         "evil\\u202etxt.exe \\u202a\\u2066\\u2069"},
        {"bad \xff\xfe"
         " end \xc3",
         "bad \\xff\\xfe end \\xc3"},
        {"quorvel-index \u2192 \u00fc \u00a0", "quorvel-index \u2192 \u00fc \u00a0"},
        {"marks \u200e\u200f\u061c", "marks \\u200e\\u200f\\u061c"},
        {"hidden \u200b\u2028\u2029\u2063\ufeff\U000E0041",
         "hidden \\u200b\\u2028\\u2029\\u2063\\ufeff\\U000e0041"},
        {"updatedb\\n2025-01-01T00:00:00Z  terminate",
         "updatedb\\\\n2025-01-01T00:00:00Z  terminate"},
    };
    for (const auto& [message, line] : cases)
        EXPECT_EQ(HelperLog::escaped(message), line) << message;
}

// A value whose written form is longer than a kilobyte is cut to fit one, with its length; the
// cut never splits a character or an escape.
TEST(HelperLogTest, LongValuesAreCutSayingTheirLength) {
    std::string overrides;
    for (int i = 0; i < 1 << 18; ++i)
        overrides += "\u202e";
    const std::string values[] = {
        "/media/u/Stick",
        std::string(1024, 'a'),
        std::string(1022, 'a') + "\n",
        std::string(1025, 'a'),
        std::string(1023, 'a') + "\u00e9",
        std::string(1023, 'a') + "\n",
        "/media/" + overrides,
        std::string(5000, '\xff'),
    };
    for (const auto& value : values) {
        SCOPED_TRACE(value.substr(0, 20) + "... " + std::to_string(value.size()));
        const std::string cut = HelperLog::field(value);
        const std::string shown = HelperLog::escaped(cut);
        EXPECT_LE(shown.size(), HelperLog::maxFieldBytes);
        if (HelperLog::escaped(value).size() <= HelperLog::maxFieldBytes) {
            EXPECT_EQ(cut, value);
            continue;
        }
        const std::string mark = "\u2026 (" + std::to_string(value.size()) + " bytes)";
        ASSERT_TRUE(cut.ends_with(mark)) << shown;
        const std::string kept = cut.substr(0, cut.size() - mark.size());
        EXPECT_TRUE(value.starts_with(kept));
        EXPECT_GT(shown.size(), HelperLog::maxFieldBytes - 8) << "cut no more than needed";
        // Whole characters only: a byte that is no UTF-8 is one piece of its own.
        EXPECT_EQ(HelperLog::escaped(kept), visibleText(kept));
        if (value[0] != '\xff') {
            EXPECT_EQ(repairUtf8(kept), kept);
        }
    }
}

// Each user may write 16 lines and 16 KiB in a minute that starts with their first line; their
// further lines in that minute are one count when it ends, or when the helper stops first. A
// signal is written whatever the budget, and no user's lines take another's room.
TEST(HelperLogTest, EachUserHasABudgetOfLinesAndBytesPerMinute) {
    using namespace std::chrono_literals;
    test::TempDir dir;
    const std::string path = dir.path() + "/helper.log";
    HelperLog log(path);
    const auto t0 = HelperLog::Clock::now();
    std::vector<std::string> expected;
    const auto refusal = [](int pid) {
        return "refused terminate pid " + std::to_string(pid) + " sig 15: bad request";
    };

    // Alice (1001): twenty lines in her minute, sixteen written.
    for (int i = 0; i < 20; ++i) {
        log.writeFor(1001, refusal(i), t0 + i * 1s);
        if (i < 16)
            expected.push_back(refusal(i));
    }
    EXPECT_EQ(log.nextMinuteEnd(), t0 + 60s);
    // Bob (1002): lines of two kilobytes, eight of which fill his 16 KiB.
    const std::string big(2000, 'b');
    for (int i = 0; i < 12; ++i) {
        log.writeFor(1002, big, t0 + 5s);
        if (i < 8)
            expected.push_back(big);
    }
    // His signal past the budget is still written, and Carol's one line amid the floods too.
    const std::string signal = "terminate updatedb pid 7 sig 15 \u2192 ok";
    log.signalFor(1002, signal, t0 + 30s);
    expected.push_back(signal);
    const std::string carol =
        "quorvel-index -i off /media/c/C \u2192 0 /media/c/C: Indexing disabled.";
    log.writeFor(1003, carol, t0 + 40s);
    expected.push_back(carol);

    log.tick(t0 + 59s); // nothing has ended yet
    log.tick(t0 + 60s); // Alice's minute ends
    expected.push_back("4 more lines from uid 1001 in the last minute");
    // Her next line begins a new minute.
    log.writeFor(1001, refusal(99), t0 + 61s);
    expected.push_back(refusal(99));
    log.tick(t0 + 65s); // Bob's minute ends; Carol's is still open, and ends with nothing to count
    expected.push_back("4 more lines from uid 1002 in the last minute");
    for (int i = 100; i < 116; ++i) {
        log.writeFor(1001, refusal(i), t0 + 62s);
        if (i < 115)
            expected.push_back(refusal(i));
    }
    log.tick(t0 + 100s);
    // The helper stops before Alice's second minute ends: its count is written all the same.
    log.finish();
    expected.push_back("1 more line from uid 1001 in the last minute");
    EXPECT_FALSE(log.nextMinuteEnd());

    std::vector<std::string> messages;
    for (const auto& line : test::lines(*readFile(path)))
        messages.push_back(line.substr(22));
    EXPECT_EQ(messages, expected);
}

// Users' lines arriving from several workers at once while the main loop writes the ended
// minutes' counts: nothing is lost or counted twice.
TEST(HelperLogTest, ConcurrentLinesAreEachWrittenOrCountedOnce) {
    test::TempDir dir;
    const std::string path = dir.path() + "/helper.log";
    HelperLog log(path);
    constexpr int users = 4, perUser = 500;
    std::atomic<bool> done{false};
    std::thread mainLoop([&] {
        while (!done) {
            log.tick();
            (void)log.nextMinuteEnd();
        }
    });
    std::vector<std::thread> workers;
    for (int u = 0; u < users; ++u)
        workers.emplace_back([&, u] {
            for (int i = 0; i < perUser; ++i)
                log.writeFor(1000 + u, "refused terminate pid 1 sig 15: bad request");
        });
    for (auto& w : workers)
        w.join();
    done = true;
    mainLoop.join();
    log.finish();

    std::map<std::string, uint64_t> seen;
    for (const auto& line : test::lines(*readFile(path))) {
        const std::string message = line.substr(22);
        const auto from = message.find(" from uid ");
        if (from == std::string::npos)
            ++seen["lines"];
        else
            seen["counted"] += std::stoull(message);
    }
    EXPECT_EQ(seen["lines"], users * HelperLog::linesPerMinute);
    EXPECT_EQ(seen["lines"] + seen["counted"], uint64_t{users * perUser});
}

// Only a regular file with one link is written; a FIFO, a link or a second name of another file is
// left alone at once, and the call that logs never waits for the write.
TEST(HelperLogTest, WritesOnlyToARegularFileAndNeverWaits) {
    test::TempDir dir;
    const std::string log = dir.path() + "/logs/helper.log";
    EXPECT_TRUE(HelperLog::appendLine(log, "one\n")); // folder and file made
    EXPECT_TRUE(HelperLog::appendLine(log, "two\n"));
    EXPECT_EQ(readFile(log), "one\ntwo\n");

    const std::string fifo = dir.path() + "/fifo", link = dir.path() + "/link",
                      hard = dir.path() + "/hard", target = dir.path() + "/target";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(HelperLog::appendLine(target, "kept\n"));
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::link(target.c_str(), hard.c_str()), 0);
    for (const auto& path : {fifo, link, hard})
        EXPECT_FALSE(HelperLog::appendLine(path, "planted\n")) << path;
    EXPECT_EQ(readFile(target), "kept\n");

    // A FIFO with a reader: still not written, and logging returns at once.
    UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_GE(reader.get(), 0);
    {
        HelperLog fifoLog(fifo);
        fifoLog.write("started (version 0.9.0 (2))");
        fifoLog.flush();
    }
    char byte;
    EXPECT_LE(::read(reader.get(), &byte, 1), 0);
    reader.reset();

    HelperLog helperLog(log);
    helperLog.write("name with\na line break");
    helperLog.flush();
    const auto text = readFile(log);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->ends_with("  name with\\na line break\n")) << *text;
}

TEST(IdleClockTest, IdleOnlyAfterTheLimitWithNothingBeingServed) {
    using namespace std::chrono_literals;
    IdleClock idle(30, 10);
    const auto start = IdleClock::Clock::now();
    // The first check starts the clock.
    EXPECT_FALSE(idle.isIdle(start));
    EXPECT_FALSE(idle.isIdle(start + 30s));
    EXPECT_TRUE(idle.isIdle(start + 31s));

    idle.beginServing();
    const auto busySince = IdleClock::Clock::now();
    EXPECT_FALSE(idle.isIdle(busySince + 100s));
    idle.endServing();
    EXPECT_TRUE(idle.isIdle(IdleClock::Clock::now() + 31s));
    idle.touch();
    EXPECT_FALSE(idle.isIdle(IdleClock::Clock::now() + 29s));
}

} // namespace
} // namespace quorvel
