#include "Shared/Subprocess.h"
#include "tests/support/FuseClaim.h"
#include "tests/support/LsofLoad.h"
#include "tests/support/SelfTestOutput.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestUser.h"
#include "tests/support/TextLines.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

struct Outcome {
    int code = -1;
    std::string out, err;
};

// The real program, as a script would run it.
Outcome runCli(std::vector<std::string> words) {
    words.insert(words.begin(), "--cli");
    const auto r = Subprocess::runBlocking(binDir() + "/Quorvel", words, 180);
    return {r.status, r.stdout, r.stderr};
}

// The same from a working folder, as a user in a shell there runs it.
Outcome runCliIn(const std::string& folder, const std::vector<std::string>& words) {
    // The runner starts programs in "/": a shell moves to the folder first.
    std::string line = "cd '" + folder + "' && exec '" + binDir() + "/Quorvel' --cli";
    for (const auto& w : words)
        line += " '" + w + "'";
    const auto run = Subprocess::runBlocking("/bin/sh", {"-c", line}, 180);
    return {run.status, run.stdout, run.stderr};
}

// The same while reaping the given children as they end, as any parent shell would; a holder that
// was closed then leaves no zombie behind.
Outcome runCliReaping(std::vector<std::string> words, const std::vector<HeldProcess*>& children) {
    auto result = std::async(std::launch::async, runCli, std::move(words));
    while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        for (auto* child : children)
            child->alive();
    return result.get();
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        out.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos)
            return out;
        start = tab + 1;
    }
}

std::string pid(const std::unique_ptr<HeldProcess>& p) {
    return std::to_string(p->pid());
}

const std::string usageText =
    "usage: Quorvel --cli list | scan <mount> | eject <mount> [--close-safe] [--close-ask] | "
    "eject-all <mount> \xE2\x80\xA6\n"
    "                  | helper status|register|unregister|version | indexing on|off <mount>\n";

} // namespace

TEST(CliUsage, WordsThatFormNoCommand) {
    QUORVEL_REQUIRE_ROOT();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"eject"},
        {"scan"},
        {"eject-all"},
        {"indexing", "off"},
        {"indexing", "dim", "/media/QT-CLI-none"},
        {"helper", "restart"},
        {"unplug"},
        {"list", "--all"},
        {"eject", "/media/QT-CLI-none", "--close-sfe"},
        {"eject", "/media/QT-CLI-none", "/media/QT-CLI-other"},
        {"eject-all", "--close-safe", "/media/QT-CLI-none"},
        {"helper", "version", "--now"},
    };
    for (const auto& words : cases) {
        const auto r = runCli(words);
        const std::string what = words.empty() ? "(none)" : words.front();
        EXPECT_EQ(r.code, 2) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.err, usageText) << what;
    }
}

// Words a command takes none of change nothing: it runs as without them.
TEST(CliUsage, WordsACommandTakesNoneOfAreIgnored) {
    QUORVEL_REQUIRE_ROOT();
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"list", "extra"}, {"list"}},
        {{"helper", "status", "extra"}, {"helper", "status"}},
        {{"helper", "version", "now"}, {"helper", "version"}},
    };
    for (const auto& [with, without] : cases) {
        const auto r = runCli(with), plain = runCli(without);
        EXPECT_EQ(r.code, plain.code) << with[0];
        EXPECT_EQ(r.out, plain.out) << with[0];
        EXPECT_EQ(r.err, plain.err) << with[0];
    }
}

TEST(CliUsage, AppWithoutADisplayPointsToTheCommandLine) {
    ScopedEnv display("DISPLAY", std::nullopt), wayland("WAYLAND_DISPLAY", std::nullopt),
        platform("QT_QPA_PLATFORM", std::nullopt);
    const auto r = Subprocess::runBlocking(binDir() + "/Quorvel", {}, 30);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.stdout, "");
    EXPECT_THAT(r.stderr, HasSubstr("Quorvel --cli"));
}

TEST(CliList, ListsEachDriveOnceWithAllItsVolumes) {
    QUORVEL_REQUIRE_ROOT();
    auto one = makeDrive({"QT-CLI-L1"});
    auto two = makeDrive({"QT-CLI-L2a", "QT-CLI-L2b"});
    ASSERT_TRUE(one && two);

    auto r = runCli({"list"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::vector<std::string>> mine;
    for (const auto& line : lines(r.out))
        if (line.find("QT-CLI-L") != std::string::npos)
            mine.push_back(fields(line));
    ASSERT_EQ(mine.size(), 2u) << r.out;
    // Drives come in the order of their first volume's name.
    EXPECT_EQ(mine[0][0], "QT-CLI-L1");
    EXPECT_EQ(mine[0][1], "/media/QT-CLI-L1");
    EXPECT_TRUE(std::regex_match(mine[0][2], std::regex(R"([0-9.]+ [KM]B · .*disk image)")))
        << mine[0][2];
    EXPECT_EQ(mine[1][0], "QT-CLI-L2a and QT-CLI-L2b");
    EXPECT_EQ(mine[1][1], "/media/QT-CLI-L2a,/media/QT-CLI-L2b");
    EXPECT_THAT(mine[1][2], StartsWith("2 volumes on one disk · "));

    one.reset();
    two.reset();
    r = runCli({"list"});
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("QT-CLI-L")));
}

TEST(CliScan, HeldDriveWithAndWithoutFiles) {
    QUORVEL_REQUIRE_ROOT();
    auto drive = makeDrive({"QT-CLI-S"});
    ASSERT_TRUE(drive);
    const auto file = drive->makeFile("notes.txt");
    auto reader = HeldProcess::holder({"--read", file, "--cwd", "/media/QT-CLI-S"});
    ASSERT_TRUE(reader);

    auto r = runCli({"scan", "/media/QT-CLI-S"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "# scanned as the user\n");
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 1u) << r.out;
    auto row = fields(out[0]);
    ASSERT_EQ(row.size(), 5u) << out[0];
    EXPECT_EQ(row[0], "ask");
    EXPECT_EQ(row[2], pid(reader));
    EXPECT_FALSE(row[3].empty());
    EXPECT_FALSE(row[4].empty());

    r = runCli({"scan", "/media/QT-CLI-S", "--files"});
    EXPECT_EQ(r.code, 0);
    out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(fields(out[0])[2], pid(reader));
    EXPECT_EQ(out[1], "    cwd\tDIR\t/media/QT-CLI-S");
    // The descriptor number depends on what the test runner left open.
    EXPECT_TRUE(std::regex_match(out[2], std::regex("    [0-9]+r\tREG\t" + file))) << out[2];

    // Nothing holds a drive of its own: only the note.
    reader.reset();
    r = runCli({"scan", "/media/QT-CLI-S", "--files"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "# scanned as the user\n");
}

// A look cut short (a slowed-down lsof against a lowered time limit) at a drive a program writes
// to: the scan says so and fails, and the eject never reports the drive as free of holders.
TEST(CliScan, LookCutShortIsNeverNothing) {
    QUORVEL_REQUIRE_ROOT();
    auto drive = makeDrive({"QT-CLI-C"});
    ASSERT_TRUE(drive);
    auto writer = HeldProcess::holder({"--write", "/media/QT-CLI-C/saving.log"});
    ASSERT_TRUE(writer);
    const auto load = lsofLoad();
    ASSERT_EQ(load.size(), 4u);
    {
        ScopedEnv limit("QUORVEL_LSOF_TIMEOUT", "0.2");
        auto r = runCli({"scan", "/media/QT-CLI-C"});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "# scanned as the user, cut short: lsof ran out of time\n");
        EXPECT_EQ(r.out, ""); // lsof writes its records at its end: it saw nothing it could tell

        // The eject's own look names the writer; the look before closing it is cut short too,
        // so nothing is closed.
        r = runCli({"eject", "/media/QT-CLI-C", "--close-safe", "--close-ask"});
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_EQ(r.err, "# scanned as the user, cut short: lsof ran out of time\n"
                         "# looked again before closing, cut short: lsof ran out of time; nothing "
                         "was closed\n");
        const auto out = lines(r.out);
        ASSERT_GE(out.size(), 2u) << r.out;
        EXPECT_THAT(out.front(), StartsWith("busy\tdissenter="));
        EXPECT_THAT(out.back(), StartsWith("still-busy\tdissenter="));
        for (const auto& line : out)
            EXPECT_THAT(line, ::testing::Not(StartsWith("ejected"))) << r.out;
        EXPECT_TRUE(writer->alive());
        EXPECT_TRUE(drive->isMounted());
    }
    // The same machine with the full limit: a whole look, and the writer is there.
    const auto r = runCli({"scan", "/media/QT-CLI-C"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "# scanned as the user\n");
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 1u) << r.out;
    EXPECT_EQ(fields(out[0])[0], "block");
    EXPECT_EQ(fields(out[0])[2], pid(writer));
}

TEST(CliEject, FreeDriveAndUnpluggedDrive) {
    QUORVEL_REQUIRE_ROOT();
    auto drive = makeDrive({"QT-CLI-E"});
    ASSERT_TRUE(drive);
    auto r = runCli({"eject", "/media/QT-CLI-E"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "ejected\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(drive->isMounted());
    EXPECT_FALSE(drive->isAttached());

    drive = makeDrive({"QT-CLI-U"});
    ASSERT_TRUE(drive);
    drive.reset(); // unplugged before the command runs: nothing is there to eject
    r = runCli({"eject", "/media/QT-CLI-U"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "failed\tNothing is mounted at \u201c/media/QT-CLI-U\u201d.\n");
}

// A program saving to the drive must never be interrupted: nothing is closed, nothing is forced.
TEST(CliEject, WriterBlocksAndIsLeftAlone) {
    QUORVEL_REQUIRE_ROOT();
    auto drive = makeDrive({"QT-CLI-W"});
    ASSERT_TRUE(drive);
    const std::string file = "/media/QT-CLI-W/saving.log";
    auto writer = HeldProcess::holder({"--write", file});
    ASSERT_TRUE(writer);

    const auto r = runCli({"eject", "/media/QT-CLI-W", "--close-safe", "--close-ask"});
    EXPECT_EQ(r.code, 3) << r.out;
    // The command line does not wait: it says when to try again.
    EXPECT_THAT(r.err, ::testing::MatchesRegex("# scanned as the user\n# run the command again "
                                               "when .* \\(pid " +
                                               pid(writer) + "\\) has finished\n"));
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_THAT(out[0], StartsWith("busy\tdissenter="));
    const auto row = fields(out[1]);
    ASSERT_EQ(row.size(), 5u);
    EXPECT_EQ(row[0], "block");
    EXPECT_EQ(row[2], pid(writer));
    EXPECT_EQ(out[2], "blocked\t" + pid(writer) + "\t" + row[4]);

    EXPECT_TRUE(writer->alive());
    EXPECT_TRUE(drive->isMounted());
    // Let it write on (three more lines), stop it, and read back every line it wrote, in order.
    const auto written = [&] {
        std::ifstream in(file);
        return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
    };
    const auto before = written();
    ASSERT_TRUE(waitFor(30, [&] { return written() >= before + 3; }));
    writer.reset();
    std::ifstream in(file);
    std::string line;
    long n = 0, expected = -1;
    while (std::getline(in, line)) {
        ASSERT_TRUE(std::regex_match(line, std::regex(R"(line [0-9]+)"))) << line;
        const long value = std::stol(line.substr(5));
        if (expected >= 0) {
            EXPECT_EQ(value, expected);
        }
        expected = value + 1;
        ++n;
    }
    EXPECT_GT(n, 3);
}

// The shell that runs the command sits on the drive: it is the program's own ancestry, never to
// be closed.
TEST(CliEject, OwnShellOnTheDriveBlocks) {
    QUORVEL_REQUIRE_ROOT();
    auto drive = makeDrive({"QT-CLI-O"});
    ASSERT_TRUE(drive);
    // The trailing commands keep the shell alive as the program's parent.
    const auto r = Subprocess::runBlocking(
        "/bin/sh",
        {"-c", "cd /media/QT-CLI-O && echo \"shell $$\" && " + binDir() +
                   "/Quorvel --cli eject /media/QT-CLI-O --close-safe --close-ask; s=$?; "
                   "echo \"shell still here\"; exit $s"},
        180);
    EXPECT_EQ(r.status, 3) << r.stdout << r.stderr;
    const auto out = lines(r.stdout);
    ASSERT_EQ(out.size(), 5u) << r.stdout;
    const std::string shell = out[0].substr(6);
    EXPECT_THAT(out[1], StartsWith("busy\tdissenter="));
    const auto row = fields(out[2]);
    ASSERT_EQ(row.size(), 5u);
    EXPECT_EQ(row[0], "self");
    EXPECT_EQ(row[2], shell);
    EXPECT_EQ(out[3], "blocked\t" + shell + "\t" + row[4]);
    EXPECT_EQ(out[4], "shell still here");
    EXPECT_TRUE(drive->isMounted());
}

TEST(CliEject, AskReadersAreClosedOnlyWhenAskedTo) {
    QUORVEL_REQUIRE_ROOT();
    auto drive = makeDrive({"QT-CLI-R"});
    ASSERT_TRUE(drive);
    const auto a = drive->makeFile("a.txt");
    const auto b = drive->makeFile("b.txt");
    auto first = HeldProcess::holder({"--read", a});
    auto second = HeldProcess::holder({"--read", b});
    ASSERT_TRUE(first && second);

    // Without --close-ask: nothing closed, and each holder says so; five attempts, still busy.
    auto r = runCli({"eject", "/media/QT-CLI-R", "--close-safe"});
    EXPECT_EQ(r.code, 1) << r.out;
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 11u) << r.out;
    EXPECT_THAT(out[0], StartsWith("busy\tdissenter="));
    std::set<std::string> rowPids = {fields(out[1])[2], fields(out[2])[2]};
    EXPECT_EQ(rowPids, (std::set<std::string>{pid(first), pid(second)}));
    EXPECT_EQ(fields(out[1])[0], "ask");
    EXPECT_EQ(fields(out[2])[0], "ask");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(out[3 + i],
                  "step\tskipped(pid: " + fields(out[1 + i])[2] + ", reason: notChosen)");
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(out[4 + i], "step\tejectAttempt(" + std::to_string(i) + ")");
    EXPECT_THAT(out[10], StartsWith("still-busy\tdissenter="));
    EXPECT_TRUE(first->alive());
    EXPECT_TRUE(second->alive());
    EXPECT_TRUE(drive->isMounted());

    // With it: both closed politely, then one attempt that ejects, each step in the user's log.
    TempDir state;
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    r = runCliReaping({"eject", "/media/QT-CLI-R", "--close-ask"}, {first.get(), second.get()});
    EXPECT_EQ(r.code, 0) << r.out;
    out = lines(r.out);
    ASSERT_EQ(out.size(), 7u) << r.out;
    const std::string p1 = fields(out[1])[2], p2 = fields(out[2])[2];
    EXPECT_EQ(out[3], "step\tgentle(pid: " + p1 + ", action: term)");
    EXPECT_EQ(out[4], "step\tgentle(pid: " + p2 + ", action: term)");
    EXPECT_EQ(out[5], "step\tejectAttempt(1)");
    EXPECT_EQ(out[6], "ejected");
    EXPECT_TRUE(first->waitGone(10));
    EXPECT_TRUE(second->waitGone(10));
    EXPECT_FALSE(drive->isMounted());

    ::unsetenv("XDG_STATE_HOME");
    std::ifstream log(state.path() + "/quorvel/actions.log");
    std::vector<std::string> logged;
    for (std::string line; std::getline(log, line);)
        logged.push_back(line.substr(line.find("  ") + 2));
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_THAT(logged[0], ::testing::MatchesRegex("term .* pid " + p1 + " \\[.*\\]"));
    EXPECT_THAT(logged[1], ::testing::MatchesRegex("term .* pid " + p2 + " \\[.*\\]"));
    EXPECT_EQ(logged[2], "ejected /media/QT-CLI-R (attempt 1)");
}

TEST(CliEjectAll, TwoPathsOfOneDiskAreOneDrive) {
    QUORVEL_REQUIRE_ROOT();
    auto drive = makeDrive({"QT-CLI-Aa", "QT-CLI-Ab"});
    ASSERT_TRUE(drive);
    const auto r = runCli({"eject-all", "/media/QT-CLI-Ab", "/media/QT-CLI-Aa"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "ejected\tQT-CLI-Aa and QT-CLI-Ab\n");
    EXPECT_FALSE(drive->isMounted(0));
    EXPECT_FALSE(drive->isMounted(1));
}

TEST(CliEjectAll, BusyDriveDoesNotStopTheOthers) {
    QUORVEL_REQUIRE_ROOT();
    auto busy = makeDrive({"QT-CLI-B1"});
    auto free = makeDrive({"QT-CLI-B2"});
    ASSERT_TRUE(busy && free);
    auto reader = HeldProcess::holder({"--read", busy->makeFile("x")});
    ASSERT_TRUE(reader);
    const auto r = runCli({"eject-all", "/media/QT-CLI-B1", "/media/QT-CLI-B2"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "busy\tQT-CLI-B1\nejected\tQT-CLI-B2\n");
    EXPECT_TRUE(reader->alive());
    EXPECT_TRUE(busy->isMounted());
}

// "ejected" is printed only once the named drive is off: however the path is spelled, and with
// the options before it.
TEST(CliEject, FolderOnADriveIsNotTheDrive) {
    QUORVEL_REQUIRE_ROOT();
    auto drive = makeDrive({"QTM-F" + std::to_string(::getpid())});
    ASSERT_TRUE(drive);
    drive->makeFile("Photos/a.jpg");
    const auto r = runCli({"eject", drive->mountPaths().at(0) + "/Photos"});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "failed\tNothing is mounted at \u201c" + drive->mountPaths().at(0) +
                         "/Photos\u201d.\n");
    EXPECT_TRUE(drive->isMounted());
}

TEST(CliEject, PathsAreReadAsPathsAndOptionsStandAnywhere) {
    QUORVEL_REQUIRE_ROOT();
    const std::string tag = std::to_string(::getpid());
    struct Case {
        std::vector<std::string> words; // "@" stands for the drive's mount path
        std::string out;
        bool inMedia = false; // run from /media, the path relative to it
    };
    const std::vector<Case> cases = {
        {{"eject", "@/"}, "ejected\n"},
        {{"eject", "--close-safe", "@"}, "ejected\n"},
        {{"eject", "--close-ask", "@/./"}, "ejected\n"},
        {{"eject-all", "@/"}, "ejected\tQTM-P" + tag + "\n"},
        {{"eject", "rel"}, "ejected\n", true},
        {{"eject", "link"}, "ejected\n"},
        {{"eject", "--close-safe", "link/"}, "ejected\n"},
        {{"eject-all", "link"}, "ejected\tQTM-P" + tag + "\n"},
    };
    // A link to the drive, as a user makes one in their home folder.
    TempDir home;
    const std::string link = home.path() + "/stick";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.front() + " " + c.words.back());
        auto drive = makeDrive({"QTM-P" + tag});
        ASSERT_TRUE(drive);
        const std::string mount = drive->mountPaths().at(0);
        std::filesystem::remove(link);
        std::filesystem::create_directory_symlink(mount, link);
        std::vector<std::string> words;
        for (const auto& w : c.words)
            words.push_back(w == "rel"                ? "QTM-P" + tag + "/"
                            : w.rfind("link", 0) == 0 ? link + w.substr(4)
                            : w[0] == '@'             ? mount + w.substr(1)
                                                      : w);
        const Outcome r = c.inMedia ? runCliIn("/media", words) : runCli(words);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_FALSE(drive->isMounted());
        EXPECT_FALSE(drive->isAttached());
    }

    // Options alone name no drive.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"eject-all", "--close-safe"}, {"eject", "--close-ask"}}) {
        const auto r = runCli(words);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usageText);
    }
}

// A path where nothing is mounted is never "ejected" and never an empty scan: a misspelt label,
// a label typed from another folder, /tmp, and the folder the drives are mounted under (which
// names them). The drive stays mounted; eject-all still ejects the paths that are drives.
TEST(CliEject, PathsThatNameNoDriveAreFailures) {
    QUORVEL_REQUIRE_ROOT();
    const std::string label = "QTM-N" + std::to_string(::getpid());
    auto drive = makeDrive({label});
    ASSERT_TRUE(drive);
    const std::string mount = drive->mountPaths().at(0);
    const std::string misspelt = "/media/" + label + "x";
    struct Case {
        std::string path, folder; // folder: where the command runs, "" for "/"
        bool namesTheDrive = false;
    };
    const std::vector<Case> cases = {
        {misspelt, ""}, {label, "/tmp"},      {"/tmp", ""},
        {"/tmp/", ""},  {"/media", "", true}, {"../media/", "/tmp", true},
    };
    for (const auto& c : cases) {
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"eject", c.path, "--close-safe"}, {"scan", c.path}}) {
            SCOPED_TRACE(words.front() + " " + c.path + " in " + c.folder);
            const auto r = c.folder.empty() ? runCli(words) : runCliIn(c.folder, words);
            EXPECT_EQ(r.code, 2);
            EXPECT_EQ(r.out, "failed\tNothing is mounted at \u201c" + c.path + "\u201d.\n");
            if (c.namesTheDrive)
                EXPECT_THAT(r.err,
                            HasSubstr("# mounted under it: " + label + " (" + mount + ")\n"));
            else
                EXPECT_EQ(r.err, "");
        }
    }
    EXPECT_TRUE(drive->isMounted());

    // An option the command does not know runs nothing.
    auto r = runCli({"eject", mount, "--close-sfe"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, usageText);
    EXPECT_TRUE(drive->isMounted());

    r = runCli({"eject-all", misspelt, mount});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "failed\t" + misspelt + "\tNothing is mounted at \u201c" + misspelt +
                         "\u201d.\nejected\t" + label + "\n");
    EXPECT_FALSE(drive->isMounted());
    EXPECT_FALSE(drive->isAttached());
}

// A holder that starts writing when it is asked to close is left alone, and the command ends as
// for any writer: exit 3, the writer named, and when to try again.
TEST(CliEject, AHolderThatStartsWritingWhenAskedToCloseBlocks) {
    QUORVEL_REQUIRE_ROOT();
    auto drive = makeDrive({"QT-CLI-LATE"});
    ASSERT_TRUE(drive);
    auto late = HeldProcess::holder(
        {"--read", drive->makeFile("a.txt"), "--write-on-term", "/media/QT-CLI-LATE/late.log"});
    ASSERT_TRUE(late);

    const auto r = runCliReaping({"eject", "/media/QT-CLI-LATE", "--close-ask"}, {late.get()});
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    const auto out = lines(r.out);
    ASSERT_GE(out.size(), 5u) << r.out;
    EXPECT_EQ(fields(out[1])[0], "ask");
    EXPECT_EQ(out[2], "step\tgentle(pid: " + pid(late) + ", action: term)");
    EXPECT_THAT(out, ::testing::Contains("step\tstillOpen(pid: " + pid(late) + ")"));
    EXPECT_THAT(out[out.size() - 2], StartsWith("blocked\t" + pid(late) + "\t"));
    EXPECT_THAT(out.back(), StartsWith("still-busy\tdissenter="));
    EXPECT_THAT(r.err, HasSubstr("(pid " + pid(late) + ") has finished\n"));
    EXPECT_TRUE(late->alive());
    EXPECT_TRUE(drive->isMounted());
}

// Root's command line may not end another user's program: it says so on a step line rather than
// passing over it in silence, and the drive stays busy.
TEST(CliEject, AnotherUsersHolderSaysWhyItIsNotClosed) {
    QUORVEL_REQUIRE_ROOT();
    std::string why;
    auto user = TestUser::create("co", &why);
    ASSERT_TRUE(user) << why;
    auto drive = makeDrive({"QT-CLI-OTHER"});
    ASSERT_TRUE(drive);
    const auto file = drive->makeFile("a.txt");
    ::chmod(file.c_str(), 0644);
    auto reader = HeldProcess::holder({"--read", file}, user->uid());
    ASSERT_TRUE(reader);

    const auto r = runCli({"eject", "--close-ask", "/media/QT-CLI-OTHER", "--close-safe"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(lines(r.out), ::testing::Contains("step\tskipped(pid: " + pid(reader) +
                                                  ", reason: notClosable)"));
    EXPECT_TRUE(reader->alive());
    EXPECT_TRUE(drive->isMounted());
}

// Names come from outside (a label is whatever the stick says): what the command line prints
// of them is escaped, so nothing reaches the terminal raw and a tab never adds a field.
TEST(CliList, NamesAreShownEscaped) {
    QUORVEL_REQUIRE_ROOT();
    const std::string label = "Q\x1b[31m\t\xe2\x80\xaeR" + std::to_string(::getpid() % 1000);
    auto drive = makeDrive({label});
    ASSERT_TRUE(drive);
    const std::string mount = drive->mountPaths().at(0);
    const std::string shownMount =
        "/media/Q\\x1b[31m\\t\\u202eR" + std::to_string(::getpid() % 1000);
    const auto raw = [](const std::string& text) {
        return text.find_first_of("\x1b\r") != std::string::npos ||
               text.find("\xe2\x80\xae") != std::string::npos;
    };

    auto r = runCli({"list"});
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(raw(r.out));
    std::vector<std::vector<std::string>> mine;
    for (const auto& line : lines(r.out))
        if (line.find(shownMount) != std::string::npos)
            mine.push_back(fields(line));
    ASSERT_EQ(mine.size(), 1u) << r.out;
    ASSERT_EQ(mine[0].size(), 3u);
    EXPECT_EQ(mine[0][1], shownMount);

    // A program that names itself with controls, holding a file named so.
    auto plain = makeDrive({"QT-CLI-NAMES"});
    ASSERT_TRUE(plain);
    auto reader = HeldProcess::holder(
        {"--name", "ev\x1b[31m\til", "--read", plain->makeFile("n\x1b]0;x\x07.txt")});
    ASSERT_TRUE(reader);
    r = runCli({"scan", "/media/QT-CLI-NAMES", "--files"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(raw(r.out));
    EXPECT_EQ(r.out.find('\x07'), std::string::npos);
    const auto out = lines(r.out);
    ASSERT_GE(out.size(), 2u) << r.out;
    EXPECT_EQ(fields(out[0]).size(), 5u) << out[0];
    EXPECT_EQ(fields(out[0])[2], pid(reader));
    for (size_t i = 1; i < out.size(); ++i)
        EXPECT_EQ(fields(out[i]).size(), 3u) << out[i];
}

// Mounts no external drive has are neither listed nor ejected: a tmpfs under /media, a drive
// mounted three levels deep, a drive mounted outside /media.
TEST(CliEject, WhatIsNotAnExternalDriveIsLeftMounted) {
    QUORVEL_REQUIRE_ROOT();
    const std::string tag = std::to_string(::getpid());
    const std::string ram = "/media/QTM-RAM" + tag;
    std::filesystem::create_directories(ram);
    ASSERT_EQ(run({"/usr/bin/mount", "-t", "tmpfs", "tmpfs", ram}), 0);
    struct Cleanup {
        std::string path;
        ~Cleanup() {
            run({"/usr/bin/umount", "-l", path});
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    } cleanRam{ram};
    struct RemoveFolder {
        std::string path;
        ~RemoveFolder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } removeDeep{"/media/QTM-X" + tag};
    auto deep =
        LoopDrive::create({.labels = {"QTM-DEEP" + tag}, .mountRoot = removeDeep.path + "/deep"});
    ASSERT_TRUE(deep);
    TempDir elsewhere;
    auto outside = LoopDrive::create({.labels = {"QTM-OUT" + tag}, .mountRoot = elsewhere.path()});
    ASSERT_TRUE(outside);

    auto r = runCli({"list"});
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("QTM-")));

    for (const std::string& path :
         {ram, deep->mountPaths().at(0), outside->mountPaths().at(0), ram + "/"}) {
        SCOPED_TRACE(path);
        r = runCli({"eject", path});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "failed\tThat isn't an external drive.\n");
        r = runCli({"eject-all", path});
        EXPECT_EQ(r.code, 1);
        EXPECT_THAT(r.out, HasSubstr("\tThat isn't an external drive.\n"));
        EXPECT_THAT(r.out, StartsWith("failed\t"));
        r = runCli({"scan", path});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "failed\tThat isn't an external drive.\n");
    }
    EXPECT_TRUE(isMountPointNow(ram));
    EXPECT_TRUE(deep->isMounted());
    EXPECT_TRUE(outside->isMounted());
    EXPECT_TRUE(outside->isAttached());
}

// A folder of a drive bound under /media, and a FUSE mount that names the drive's device as its
// source, are no drives: neither is listed, and an eject of either leaves everything mounted.
TEST(CliEject, ABoundFolderAndAFuseMountNamingADriveAreNoDrives) {
    QUORVEL_REQUIRE_ROOT();
    const std::string tag = std::to_string(::getpid());
    auto drive = makeDrive({"QTM-D" + tag});
    ASSERT_TRUE(drive);
    drive->makeFile("Photos/a.jpg");
    const std::string bind = "/media/QTM-BIND" + tag;
    std::filesystem::create_directories(bind);
    struct Cleanup {
        std::string path;
        ~Cleanup() {
            run({"/usr/bin/umount", path});
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    } cleanBind{bind};
    ASSERT_EQ(run({"/usr/bin/mount", "--bind", drive->mountPaths().at(0) + "/Photos", bind}), 0);
    std::string why;
    auto fuse = FuseClaim::mount(drive->device(), "/media/QTM-FUSE" + tag, &why);
    ASSERT_TRUE(fuse) << why;

    auto r = runCli({"list"});
    EXPECT_EQ(r.code, 0);
    std::vector<std::string> mine;
    for (const auto& line : lines(r.out))
        if (line.find("QTM-") != std::string::npos)
            mine.push_back(fields(line).at(1));
    EXPECT_EQ(mine, std::vector<std::string>{drive->mountPaths().at(0)});

    for (const std::string& path : {bind, fuse->mountPoint()}) {
        SCOPED_TRACE(path);
        r = runCli({"eject", path});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "failed\tThat isn't an external drive.\n");
        EXPECT_TRUE(isMountPointNow(path));
    }
    EXPECT_TRUE(drive->isMounted());
    EXPECT_TRUE(drive->isAttached());
}

// A normal user lists and ejects their own drives (/media/<user>/…, /run/media/<user>/…) and the
// machine-wide ones (/media/<label>), never another user's; root lists all.
TEST(CliUsers, ANormalUserSeesOwnAndMachineWideDrivesOnly) {
    QUORVEL_REQUIRE_ROOT();
    const bool hadRunMedia = std::filesystem::exists("/run/media");
    struct RestoreRunMedia {
        bool had;
        ~RestoreRunMedia() {
            std::error_code ec;
            if (!had)
                std::filesystem::remove("/run/media", ec); // only when empty
        }
    } restore{hadRunMedia};
    std::string why;
    auto alice = TestUser::create("ca", &why);
    ASSERT_TRUE(alice) << why;
    auto bob = TestUser::create("cb", &why);
    ASSERT_TRUE(bob) << why;
    const std::string tag = std::to_string(::getpid());
    auto own = LoopDrive::create(
        {.labels = {"QTU-A" + tag}, .mountRoot = "/run/media/" + alice->name()}, &why);
    ASSERT_TRUE(own) << why;
    auto others =
        LoopDrive::create({.labels = {"QTU-B" + tag}, .mountRoot = "/media/" + bob->name()}, &why);
    ASSERT_TRUE(others) << why;
    auto everyones = makeDrive({"QTU-C" + tag});
    ASSERT_TRUE(everyones);
    const std::string program = binDir() + "/Quorvel";
    const auto names = [&](const std::string& out) {
        std::vector<std::string> found;
        for (const auto& line : lines(out))
            if (line.find("QTU-") != std::string::npos)
                found.push_back(fields(line).at(0));
        return found;
    };

    auto asAlice = alice->run({program, "--cli", "list"});
    EXPECT_EQ(asAlice.status, 0) << asAlice.err;
    EXPECT_EQ(names(asAlice.out), (std::vector<std::string>{"QTU-A" + tag, "QTU-C" + tag}));
    EXPECT_EQ(names(runCli({"list"}).out),
              (std::vector<std::string>{"QTU-A" + tag, "QTU-B" + tag, "QTU-C" + tag}));

    const std::string bobsMount = others->mountPaths().at(0);
    asAlice = alice->run({program, "--cli", "eject", bobsMount});
    EXPECT_EQ(asAlice.status, 2);
    EXPECT_EQ(asAlice.out, "failed\tYou aren't allowed to eject \u201cQTU-B" + tag +
                               "\u201d: it was mounted for another user.\n");
    asAlice = alice->run({program, "--cli", "eject-all", bobsMount});
    EXPECT_EQ(asAlice.status, 1);
    EXPECT_EQ(asAlice.out, "failed\tQTU-B" + tag + "\tYou aren't allowed to eject \u201cQTU-B" +
                               tag + "\u201d: it was mounted for another user.\n");
    EXPECT_TRUE(others->isMounted());
    EXPECT_TRUE(others->isAttached());
}

class CliHelper : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isRoot())
            GTEST_SKIP() << "needs root (the helper)";
        socket_ = dir_.path() + "/helper.sock";
        ::setenv("QUORVEL_HELPER_SOCKET", socket_.c_str(), 1);
        ::setenv("QUORVEL_HELPER_PATH", (binDir() + "/QuorvelHelper").c_str(), 1);
    }
    void TearDown() override {
        helper_.reset();
        ::unsetenv("QUORVEL_HELPER_SOCKET");
        ::unsetenv("QUORVEL_HELPER_PATH");
    }
    void startHelper() {
        HeldProcess::Options o;
        o.program = binDir() + "/QuorvelHelper";
        o.args = {"--listen",     socket_,
                  "--app",        binDir() + "/Quorvel",
                  "--log",        dir_.path() + "/helper.log",
                  "--index-tool", binDir() + "/quorvel-index"};
        o.waitForReady = false;
        std::string why;
        helper_ = HeldProcess::spawn(o, &why);
        ASSERT_TRUE(helper_) << why;
        ASSERT_TRUE(waitFor(30, [&] { return socketAnswers(socket_); }))
            << "the helper did not listen";
    }

    TempDir dir_;
    std::string socket_;
    std::unique_ptr<HeldProcess> helper_;
};

TEST_F(CliHelper, SelfTestAgainstTheRealHelper) {
    startHelper();
    auto r = runCli({"helper", "selftest"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, test::selfTestRefusals +
                         "(give a mounted test volume to also check names and start times)\n"
                         "selftest passed\n");

    auto drive = makeDrive({"QT-CLI-H"});
    ASSERT_TRUE(drive);
    r = runCli({"helper", "selftest", "/media/QT-CLI-H"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    auto out = lines(r.out);
    ASSERT_GE(out.size(), 10u) << r.out;
    EXPECT_EQ(out[6], "refused\tterminate init");
    EXPECT_EQ(out[out.size() - 3], "refused\tterminate a process lying about its name");
    EXPECT_EQ(out[out.size() - 2], "refused\tterminate with a stale start time");
    EXPECT_EQ(out.back(), "selftest passed");
    for (const auto& line : out)
        EXPECT_THAT(line, ::testing::Not(StartsWith("ACCEPTED")));

    r = runCli({"helper", "version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out, "no answer\n");
}

// The switch goes through the helper to the drive's marker; its old name does the same.
TEST_F(CliHelper, IndexingSwitchOnARealDrive) {
    startHelper();
    auto drive = makeDrive({"QT-CLI-IDX"});
    ASSERT_TRUE(drive);
    const std::string mount = drive->mountPaths().at(0);
    const std::string marker = mount + "/.trackerignore";

    auto r = runCli({"indexing", "off", mount});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, StartsWith("ok\t"));
    EXPECT_THAT(r.out, HasSubstr("Indexing disabled."));
    EXPECT_TRUE(std::filesystem::exists(marker));

    r = runCli({"spotlight", "on", mount});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, StartsWith("ok\t"));
    EXPECT_FALSE(std::filesystem::exists(marker));

    r = runCli({"indexing", "off", "/"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "failed\tThat isn't a mounted drive.\n");
}

// The helper refuses a path that is no mounted drive for that reason alone, so those refusals
// prove nothing: the volume cases are skipped and the hint line says why.
TEST_F(CliHelper, SelfTestWithAPathThatIsNoMountedDrive) {
    startHelper();
    const std::string missing = "/media/QTM-none" + std::to_string(::getpid());
    auto r = runCli({"helper", "selftest", missing});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 9u) << r.out;
    EXPECT_EQ(out[7], "(" + missing +
                          " isn't a mounted drive; give a mounted test volume to also check "
                          "names and start times)");
    EXPECT_EQ(out[8], "selftest passed");

    // A mounted drive, spelled with a trailing slash, is one.
    auto drive = makeDrive({"QTM-H" + std::to_string(::getpid())});
    ASSERT_TRUE(drive);
    r = runCli({"helper", "selftest", drive->mountPaths().at(0) + "/"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    out = lines(r.out);
    ASSERT_GE(out.size(), 10u) << r.out;
    EXPECT_EQ(out[out.size() - 2], "refused\tterminate with a stale start time");
}

TEST_F(CliHelper, NoHelperAnswering) {
    auto r = runCli({"helper", "selftest", "/media/QT-CLI-none"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "no answer from the helper\n");

    r = runCli({"helper", "version"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "no answer\n");

    r = runCli({"indexing", "off", "/media/QT-CLI-none"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "failed\tThe helper didn't answer.\n");
    EXPECT_EQ(r.err, "");

    // A helper that was running and stopped answers no more.
    startHelper();
    helper_.reset();
    r = runCli({"helper", "selftest"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "no answer from the helper\n");
}
