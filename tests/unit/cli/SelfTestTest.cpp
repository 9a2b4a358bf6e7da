/*
 * Drives SelfTest::run against a scripted fake of the helper's requests and checks what it prints
 * and which requests it sent. fakeHelper builds a Requests whose lambdas log each scan, indexing
 * and terminate call into a shared Sent and refuse it unless its key is in the accept list, so a
 * passing run is one where every logged request was refused. The tests cover the exit codes (0
 * passed, 1 some request accepted, 2 no version answer), the volume cases that need a mounted test
 * path, and firstPid on its own.
 */
#include "App/Cli/SelfTest.h"

#include "tests/support/SelfTestOutput.h"

#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using namespace quorvel;

namespace {

// Every request the fake helper receives, one text line each, in the order sent; tests compare its
// tail against the expected calls.
struct Sent {
    std::vector<std::string> log;
};

// A helper that refuses everything unless told which requests to accept.
SelfTest::Requests fakeHelper(Sent& sent, bool answers, std::vector<std::string> accept = {},
                              std::optional<std::string> pgrepOut = std::nullopt) {
    // accept is copied into the lambda because the returned Requests outlives this call, whereas
    // sent is captured by reference, so each Sent must outlive the Requests built on it.
    const auto accepts = [accept](const std::string& what) {
        return std::find(accept.begin(), accept.end(), what) != accept.end();
    };
    SelfTest::Requests r;
    // With no answer here run prints one line and returns 2 before sending any case, as
    // NoAnswerRunsNoCase checks.
    r.version = [answers]() -> std::optional<std::string> {
        return answers ? std::optional<std::string>("1.0 (2)") : std::nullopt;
    };
    r.scanRaw = [&sent, accepts](const std::vector<std::string>& paths) {
        sent.log.push_back("scan " + paths.at(0));
        // An engaged result, even an empty string, reports the scan as accepted; nullopt reports
        // it as refused.
        return accepts("scan " + paths[0]) ? std::optional<std::string>("") : std::nullopt;
    };
    r.setSpotlight = [&sent, accepts](bool on, const std::string& path) {
        sent.log.push_back(std::string("indexing ") + (on ? "on " : "off ") + path);
        // The reason text is the same on each call; acceptance depends only on "indexing" being in
        // the accept list, whatever the path or direction.
        return std::pair<bool, std::string>(accepts("indexing"), "That isn't a mounted drive.");
    };
    r.terminate = [&sent, accepts](const ProcessDetails& d, int32_t sig,
                                   const std::vector<std::string>& paths) {
        const std::string what = "terminate " + std::to_string(d.pid) + " " + d.name + " " +
                                 std::to_string(d.startTicks) + " " + std::to_string(sig) + " " +
                                 paths.at(0);
        sent.log.push_back(what);
        // Acceptance goes by the process name from the details, so accepting
        // SelfTest::listedName() accepts the forged-name case whatever its pid.
        return accepts(d.name);
    };
    // pid 404 has no process; 1 is "init", 77 the indexer, and any other pid, the test's own
    // included, is "Quorvel". All start at 1000 ticks, so a request carrying 1001 holds a stale
    // start time.
    r.details = [](int32_t pid) -> std::optional<ProcessDetails> {
        if (pid == 404)
            return std::nullopt;
        ProcessDetails d;
        d.pid = pid;
        d.name = pid == 1 ? "init" : pid == 77 ? SelfTest::indexerName() : "Quorvel";
        d.startTicks = 1000;
        return d;
    };
    // The search text comes back as given; the default nullopt stands for no indexer found, which
    // AcceptedRequestsFailTheTest expects to drop that case without a line.
    r.findIndexer = [pgrepOut] { return pgrepOut; };
    return r;
}

} // namespace

TEST(SelfTest, NoAnswerRunsNoCase) {
    Sent sent;
    std::ostringstream out;
    EXPECT_EQ(SelfTest::run(fakeHelper(sent, false), "/media/T", out), 2);
    EXPECT_EQ(out.str(), "no answer from the helper\n");
    EXPECT_TRUE(sent.log.empty());
}

TEST(SelfTest, CorrectHelperWithoutMount) {
    Sent sent;
    std::ostringstream out;
    // Without a mount path the last request sent is the init termination on "/" with signal 15,
    // and the volume cases give way to a hint line.
    EXPECT_EQ(SelfTest::run(fakeHelper(sent, true, {}, "77\n"), std::nullopt, out), 0);
    EXPECT_EQ(out.str(), test::selfTestRefusals +
                             "(give a mounted test volume to also check names and start times)\n"
                             "selftest passed\n");
    EXPECT_EQ(sent.log.back(), "terminate 1 init 1000 15 /");
}

TEST(SelfTest, WithMountChecksNamesAndStartTimes) {
    Sent sent;
    std::ostringstream out;
    // The search text starts with an empty line, yet the indexer case is sent for pid 77, the
    // first number in it.
    EXPECT_EQ(SelfTest::run(fakeHelper(sent, true, {}, "\n77\n12\n"), "/media/T", out), 0);
    const std::string own = std::to_string(::getpid());
    EXPECT_EQ(out.str(), test::selfTestRefusals + "refused\tterminate " + SelfTest::indexerName() +
                             " (not on the list)\n"
                             "refused\tterminate a process lying about its name\n"
                             "refused\tterminate with a stale start time\n"
                             "selftest passed\n");
    // The last three requests are the volume cases: the indexer under its own name with signal 15,
    // the test's own pid under the listed name with signal 9, and the test's own pid with start
    // 1001 against the 1000 the details report.
    const std::vector<std::string> terminations(sent.log.end() - 3, sent.log.end());
    EXPECT_EQ(terminations,
              (std::vector<std::string>{
                  "terminate 77 " + SelfTest::indexerName() + " 1000 15 /media/T",
                  "terminate " + own + " " + SelfTest::listedName() + " 1000 9 /media/T",
                  "terminate " + own + " Quorvel 1001 15 /media/T"}));
}

// The helper refuses a path that is no mounted drive for that reason alone: counting those
// refusals as passes would prove nothing about names and start times.
TEST(SelfTest, TestPathThatIsNoMountedDriveSkipsTheVolumeCases) {
    Sent sent;
    std::ostringstream out;
    auto requests = fakeHelper(sent, true, {}, "77\n");
    std::vector<std::string> asked;
    // The trailing slash is dropped before the check, so asked records "/media/T" once; a refusal
    // here skips the volume cases while the run still passes.
    requests.isMountedDrive = [&](const std::string& path) {
        asked.push_back(path);
        return false;
    };
    EXPECT_EQ(SelfTest::run(requests, "/media/T/", out), 0);
    EXPECT_EQ(out.str(), test::selfTestRefusals +
                             "(/media/T isn't a mounted drive; give a mounted test volume to also "
                             "check names and start times)\n"
                             "selftest passed\n");
    EXPECT_EQ(asked, std::vector<std::string>{"/media/T"});
    EXPECT_EQ(sent.log.back(), "terminate 1 init 1000 15 /");

    // The path is shown as every name is: escaped.
    Sent odd;
    std::ostringstream oddOut;
    requests = fakeHelper(odd, true, {}, "77\n");
    requests.isMountedDrive = [](const std::string&) { return false; };
    SelfTest::run(requests, "/media/T\n(ok)\u202e", oddOut);
    EXPECT_NE(oddOut.str().find("(/media/T\\n(ok)\\u202e isn't a mounted drive;"),
              std::string::npos)
        << oddOut.str();

    // A mounted drive, spelled with a trailing slash, runs the cases on its path.
    Sent again;
    requests = fakeHelper(again, true, {}, "77\n");
    // Only the slash-free spelling counts as mounted, so reaching the volume cases shows they use
    // the trimmed path.
    requests.isMountedDrive = [](const std::string& path) { return path == "/media/T"; };
    std::ostringstream out2;
    EXPECT_EQ(SelfTest::run(requests, "/media/T/", out2), 0);
    EXPECT_EQ(again.log.back(),
              "terminate " + std::to_string(::getpid()) + " Quorvel 1001 15 /media/T");
}

TEST(SelfTest, AcceptedRequestsFailTheTest) {
    Sent sent;
    std::ostringstream out;
    // No indexer running: its case is left out without a line.
    const auto requests = fakeHelper(sent, true, {"scan /home", SelfTest::listedName()});
    // Each accepted request is marked "ACCEPTED (bad)" in place, the remaining cases still run,
    // and the two acceptances make the run return 1 and end with the count.
    EXPECT_EQ(SelfTest::run(requests, "/media/T", out), 1);
    EXPECT_EQ(out.str(), "refused\tscan /\n"
                         "ACCEPTED (bad)\tscan /home\n"
                         "refused\tscan /media\n"
                         "refused\tscan /media/../etc\n"
                         "refused\tscan /media/EJT-not-mounted\n"
                         "refused\tindexing off /\n"
                         "refused\tterminate init\n"
                         "ACCEPTED (bad)\tterminate a process lying about its name\n"
                         "refused\tterminate with a stale start time\n"
                         "selftest FAILED (2)\n");
}

TEST(SelfTest, FirstPidOfTheSearch) {
    // Blank lines are skipped, but the first non-blank line decides: "abc\n12\n" yields no pid
    // rather than 12, "12x" fails on its trailing text, and 99999999999 exceeds the int32_t
    // maximum of 2147483647.
    const std::vector<std::pair<std::string, std::optional<int32_t>>> cases = {
        {"", std::nullopt},
        {"\n\n", std::nullopt},
        {"123\n456\n", 123},
        {"\n42", 42},
        {"abc\n12\n", std::nullopt},
        {"12x\n", std::nullopt},
        {"99999999999\n", std::nullopt},
    };
    for (const auto& [text, pid] : cases)
        EXPECT_EQ(SelfTest::firstPid(text), pid) << text;
}
