#include "Core/Classifier.h"
#include "Core/HolderCatalog.h"
#include "Core/HolderScanner.h"
#include "Platform/ProcessInspector.h"
#include "Shared/LsofParser.h"
#include "Shared/LsofRun.h"
#include "Shared/Subprocess.h"
#include "Shared/UniqueFd.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TextLines.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Kills whatever children a spawned shell has left when the test ends.
struct ChildReaper {
    pid_t parent;
    ~ChildReaper() {
        std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                         "/children");
        pid_t child;
        while (in >> child)
            ::kill(child, SIGKILL);
    }
};

} // namespace

// Real processes on a real drive, scanned with the real inspector and lsof, classified with the
// built-in catalog: one assessment per process, each with the row a user would expect.
TEST(HolderScanIntegration, ScanAndClassifyHoldersOfARealDrive) {
    QUORVEL_REQUIRE_ROOT();
    LoopDriveOptions options;
    options.labels = {"QT-HLD-SCAN"};
    std::string why;
    auto drive = LoopDrive::create(options, &why);
    ASSERT_TRUE(drive) << why;
    const std::string mount = drive->mountPaths().at(0);
    const std::string readFile = drive->makeFile("docs/a.txt");
    const std::string sharedFile = drive->makeFile("shared.txt");
    const std::string ownFile = drive->makeFile("own.txt");
    drive->makeFile("work/keep");

    auto writer = HeldProcess::holder({"--write", mount + "/out.log"});
    auto reader = HeldProcess::holder({"--read", readFile});
    auto otherReader = HeldProcess::holder({"--read", sharedFile}, otherUid());
    ASSERT_TRUE(writer && reader && otherReader);
    HeldProcess::Options shellOptions;
    shellOptions.program = "/bin/sh";
    // The child leaves the drive first, so only the shell sits in "work".
    shellOptions.args = {"-c", "cd '" + mount + "/work' && echo ready && (cd / && sleep 300); :"};
    auto shell = HeldProcess::spawn(shellOptions, &why);
    ASSERT_TRUE(shell) << why;
    ChildReaper reaper{shell->pid()};
    const UniqueFd own(::open(ownFile.c_str(), O_RDONLY));
    ASSERT_GE(own.get(), 0);

    // The shell gets its child a moment after "ready".
    auto inspector = std::make_shared<ProcessInspector>();
    ASSERT_TRUE(test::waitFor(30, [&] {
        const auto d = inspector->details(shell->pid());
        return d && !d->childNames.empty();
    }));

    HolderScanner scanner(inspector);
    // The system names this very program as the dissenter: the own-pid rule covers lsof's
    // records only, so it is reported, and it is part of the own ancestry.
    const auto result = scanner.scan(drive->mountPaths(), ::getpid());
    EXPECT_FALSE(result.sawEverything);
    const Classifier classifier(HolderCatalog::bundled(), drive->mountPaths(),
                                inspector->ancestry(::getpid()), ::getuid(), result.sawEverything);
    const auto assessments = classifier.assess(result.holders);

    std::map<int32_t, Assessment> byPid;
    for (const auto& a : assessments)
        EXPECT_TRUE(byPid.emplace(a.id(), a).second) << "two assessments for pid " << a.id();
    std::set<int32_t> pids;
    for (const auto& [pid, a] : byPid)
        pids.insert(pid);
    EXPECT_EQ(pids, (std::set<int32_t>{writer->pid(), reader->pid(), otherReader->pid(),
                                       shell->pid(), ::getpid()}));

    struct Expect {
        int32_t pid;
        const char* row;
        HolderCategory category;
        bool owned;
        const char* inSentence;
    };
    const std::vector<Expect> expected = {
        {writer->pid(), "writing", HolderCategory::block, true, "\u201cout.log\u201d"},
        {reader->pid(), "unknown-reading", HolderCategory::ask, true, "\u201cdocs/a.txt\u201d"},
        {otherReader->pid(), "system", HolderCategory::ask, false, ""},
        {shell->pid(), "shell-busy", HolderCategory::ask, true, "in \u201cwork\u201d"},
        {::getpid(), "self", HolderCategory::self, true, ""},
    };
    for (const auto& e : expected) {
        const auto it = byPid.find(e.pid);
        ASSERT_NE(it, byPid.end()) << e.row;
        const Assessment& a = it->second;
        EXPECT_EQ(a.rowID, e.row) << a.sentence;
        EXPECT_EQ(a.category, e.category) << e.row;
        EXPECT_EQ(a.isOwnedByUser, e.owned) << e.row;
        EXPECT_FALSE(a.helperMayEnd) << e.row;
        EXPECT_NE(a.sentence.find(e.inSentence), std::string::npos) << a.sentence;
    }
    EXPECT_TRUE(byPid.at(::getpid()).holder.namedByMacOSOnly);
    EXPECT_NE(byPid.at(shell->pid()).sentence.find("sleep"), std::string::npos);
    // Writers first, then the program's own ancestry.
    ASSERT_GE(assessments.size(), 2u);
    EXPECT_EQ(assessments[0].id(), writer->pid());
    EXPECT_EQ(assessments[1].id(), ::getpid());
}

// The scanning program's own open files never make it a holder of its own.
TEST(HolderScanIntegration, OwnProcessIsNotAHolderWithoutBeingNamed) {
    QUORVEL_REQUIRE_ROOT();
    LoopDriveOptions options;
    options.labels = {"QT-HLD-OWN"};
    std::string why;
    auto drive = LoopDrive::create(options, &why);
    ASSERT_TRUE(drive) << why;
    const UniqueFd own(::open(drive->makeFile("own.txt").c_str(), O_RDONLY));
    ASSERT_GE(own.get(), 0);
    HolderScanner scanner(std::make_shared<ProcessInspector>());
    const auto result = scanner.scan(drive->mountPaths());
    EXPECT_TRUE(result.holders.empty());
}

namespace {

// Scans the drive until `pid` is among its holders, then classifies them.
std::optional<Assessment> assessedHolder(const LoopDrive& drive, int32_t pid) {
    auto inspector = std::make_shared<ProcessInspector>();
    const HolderScanner scanner(inspector);
    std::optional<Assessment> found;
    test::waitFor(30, [&] {
        const auto result = scanner.scan(drive.mountPaths());
        const Classifier classifier(HolderCatalog::bundled(), drive.mountPaths(),
                                    inspector->ancestry(::getpid()), ::getuid(),
                                    result.sawEverything);
        for (const auto& a : classifier.assess(result.holders))
            if (a.id() == pid)
                found = a;
        return found.has_value();
    });
    return found;
}

// The one child a shell started, once it has one.
std::optional<pid_t> onlyChild(pid_t parent) {
    std::optional<pid_t> child;
    test::waitFor(30, [&] {
        std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                         "/children");
        pid_t pid;
        if (in >> pid)
            child = pid;
        return child.has_value();
    });
    return child;
}

} // namespace

// Real programs, each holding the drive one way: the sentence says what the kernel shows of it
// (its working folder, an open file, its program file, where its output goes, whether it has a
// terminal) and a program safe to close whose output goes to a file or a pipe is one to ask about.
TEST(HolderScanIntegration, SentencesSayWhatWasSeen) {
    QUORVEL_REQUIRE_ROOT();
    LoopDriveOptions options;
    options.labels = {"QT-HLD-SEEN"};
    std::string why;
    auto drive = LoopDrive::create(options, &why);
    ASSERT_TRUE(drive) << why;
    const std::string m = drive->mountPaths().at(0);
    drive->makeFile("notes.txt");
    drive->makeFile("src/keep");
    drive->makeFile("caf\u00e9/keep");
    drive->makeFile("bin/keep");
    TempDir elsewhere;
    const std::string program = m + "/bin/SuperLongProgramName";
    ASSERT_TRUE(std::filesystem::copy_file("/bin/sleep", program));

    const struct {
        const char* what;
        std::string script; // run by /bin/sh; the holder is the shell itself when it execs
        int depth; // 0: the shell (which execs the holder), 1: its one child, 2: that one's child
        const char* row;
        HolderCategory category;
        std::string sentence;
    } cases[] = {
        // A log on the drive would make it a writer; this one is elsewhere.
        {"tail -f x > log: no terminal, output to a file",
         "exec tail -f '" + m + "/notes.txt' > '" + elsewhere.path() + "/log' 2>/dev/null", 0,
         "pager", HolderCategory::ask,
         "tail is showing \u201cnotes.txt\u201d. Its output goes to \u201c" + elsewhere.path() +
             "/log\u201d, so closing it can leave that file cut short."},
        {"tail -f x | cat: output to a pipe",
         "tail -f '" + m + "/notes.txt' 2>/dev/null | cat > /dev/null; :", 1, "pager",
         HolderCategory::ask,
         "tail is showing \u201cnotes.txt\u201d. Its output goes through a pipe to another "
         "program, "
         "so closing it can cut that output short."},
        // Standard error alone changes nothing: on many desktops it is one session log for
        // every program.
        {"tail -f x > /dev/null, errors to a pipe",
         "tail -f '" + m + "/notes.txt' 2>&1 > /dev/null | cat > /dev/null; :", 1, "pager",
         HolderCategory::safe, "tail is showing \u201cnotes.txt\u201d. Closing it loses nothing."},
        {"tail -f x > /dev/null, errors to a file",
         "exec tail -f '" + m + "/notes.txt' > /dev/null 2> '" + elsewhere.path() +
             "/.xsession-errors'",
         0, "pager", HolderCategory::safe,
         "tail is showing \u201cnotes.txt\u201d. Closing it loses nothing."},
        {"tail -f x > log 2>&1: caught by its output",
         "exec tail -f '" + m + "/notes.txt' > '" + elsewhere.path() + "/both' 2>&1", 0, "pager",
         HolderCategory::ask,
         "tail is showing \u201cnotes.txt\u201d. Its output goes to \u201c" + elsewhere.path() +
             "/both\u201d, so closing it can leave that file cut short."},
        {"tail -f x in a terminal",
         "exec script -qfc \"exec tail -f '" + m + "/notes.txt'\" /dev/null > /dev/null 2>&1", 1,
         "pager", HolderCategory::safe,
         "tail is showing \u201cnotes.txt\u201d in a terminal. Closing it loses nothing."},
        {"a working folder only", "cd '" + m + "/src' && exec perl -e 'sleep 300' > /dev/null 2>&1",
         0, "interpreter", HolderCategory::ask,
         "perl is working in \u201csrc\u201d. Stopping it may leave that program's work "
         "unfinished."},
        {"a program run from the drive, with a long name",
         "cd '" + elsewhere.path() + "' && exec '" + program + "' 300 > /dev/null 2>&1", 0,
         "unknown-cwd", HolderCategory::ask,
         "SuperLongProgramName is running the program \u201cbin/SuperLongProgramName\u201d from "
         "the "
         "drive. If you don't need it any more, Quorvel can close it."},
        {"a folder named in UTF-8",
         "cd '" + m + "/caf\u00e9' && exec perl -e 'sleep 300' > /dev/null 2>&1", 0, "interpreter",
         HolderCategory::ask,
         "perl is working in \u201ccaf\u00e9\u201d. Stopping it may leave that program's work "
         "unfinished."},
    };
    for (const auto& c : cases) {
        HeldProcess::Options run;
        run.program = "/bin/sh";
        run.args = {"-c", c.script};
        run.waitForReady = false;
        auto shell = HeldProcess::spawn(run, &why);
        ASSERT_TRUE(shell) << c.what << ": " << why;
        ChildReaper reaper{shell->pid()};
        std::optional<pid_t> holder = shell->pid();
        // The pipe's first program is the shell's first child.
        for (int level = 0; level < c.depth && holder; ++level)
            holder = onlyChild(*holder);
        ASSERT_TRUE(holder) << c.what;
        ChildReaper inner{*holder};
        const auto a = assessedHolder(*drive, *holder);
        ASSERT_TRUE(a) << c.what;
        EXPECT_EQ(a->rowID, c.row) << c.what;
        EXPECT_EQ(a->category, c.category) << c.what;
        EXPECT_EQ(a->sentence, c.sentence) << c.what;
        ::kill(*holder, SIGKILL);
        shell->kill();
    }
}

namespace {

// Kills a process the test did not start itself (a grandchild) when the test ends.
struct Killer {
    pid_t pid;
    ~Killer() {
        if (pid > 0)
            ::kill(pid, SIGKILL);
    }
};

// The pid of the first holder of the drive with this name, once a scan finds one.
std::optional<int32_t> holderNamed(const LoopDrive& drive, const std::string& name) {
    const HolderScanner scanner(std::make_shared<ProcessInspector>());
    std::optional<int32_t> found;
    test::waitFor(30, [&] {
        for (const auto& holder : scanner.scan(drive.mountPaths()).holders)
            if (holder.details.name == name)
                found = holder.id();
        return found.has_value();
    });
    return found;
}

} // namespace

// As a user met it: a script whose error output is a pipe starts a program that follows a file
// on the drive with its output thrown away. Its errors going to the pipe make it no program to
// ask about: "eject --close-safe" closes it and the drive ejects.
TEST(HolderScanIntegration, ErrorsToAPipeLeaveAProgramSafeToCloseAndTheDriveEjects) {
    QUORVEL_REQUIRE_ROOT();
    auto drive = makeDrive({"QT-HLD-ERRPIPE"});
    ASSERT_TRUE(drive);
    const std::string m = drive->mountPaths().at(0);
    drive->makeFile("r.txt");
    HeldProcess::Options run;
    run.program = "/bin/sh";
    run.args = {"-c", "bash -c \"tail -f '" + m +
                          "/r.txt' >/dev/null & exec sleep 300\" 2>&1 | cat > /dev/null"};
    run.waitForReady = false;
    std::string why;
    auto script = HeldProcess::spawn(run, &why);
    ASSERT_TRUE(script) << why;
    ChildReaper reaper{script->pid()};
    const auto tail = holderNamed(*drive, "tail");
    ASSERT_TRUE(tail);
    Killer killer{*tail};
    const std::string fd2 = "/proc/" + std::to_string(*tail) + "/fd/2";
    ASSERT_TRUE(std::filesystem::read_symlink(fd2).string().starts_with("pipe:")) << fd2;

    const auto r =
        Subprocess::runBlocking(binDir() + "/Quorvel", {"--cli", "eject", m, "--close-safe"}, 180);
    EXPECT_EQ(r.status, 0) << r.stdout << r.stderr;
    const auto out = lines(r.stdout);
    ASSERT_EQ(out.size(), 5u) << r.stdout;
    EXPECT_TRUE(out[1].starts_with("safe\tpager\t" + std::to_string(*tail) + "\ttail\t")) << out[1];
    EXPECT_EQ(out[2], "step\tgentle(pid: " + std::to_string(*tail) + ", action: term)");
    EXPECT_EQ(out[3], "step\tejectAttempt(1)");
    EXPECT_EQ(out[4], "ejected");
    EXPECT_FALSE(drive->isAttached());
}

// lsof prints a caret of a name as it stands and a control byte as a caret and a character, so
// "a^Bb" can be either file. Each file is found by its true name: a caret, a real control byte,
// both side by side, a working folder; whether lsof ran as the user or its text came from root.
TEST(HolderScanIntegration, NamesWithCaretsAreTheFilesTrueNames) {
    QUORVEL_REQUIRE_ROOT();
    auto drive = makeDrive({"QT-HLD-CARET"});
    ASSERT_TRUE(drive);
    const std::string m = drive->mountPaths().at(0);
    const std::set<std::string> names = {drive->makeFile("Q^Report"),
                                         drive->makeFile("a\x02"
                                                         "b"),
                                         drive->makeFile("a^Bb"),
                                         drive->makeFile("tab\tand^Iand\x1b"
                                                         "x")};
    drive->makeFile("f\x05"
                    "d/keep");
    const std::string folder = m + "/f\x05"
                                   "d";
    std::vector<std::string> args = {"--cwd", folder};
    for (const auto& name : names)
        args.insert(args.end(), {"--read", name});
    auto holder = HeldProcess::holder(args);
    ASSERT_TRUE(holder);
    std::set<std::string> expected = names;
    expected.insert(folder);

    auto inspector = std::make_shared<ProcessInspector>();
    const HolderScanner asUser(inspector, {});
    // The same text handed back as a root scan's answer.
    const HolderScanner fromRoot(inspector, [](const std::vector<std::string>& paths) {
        std::vector<std::string> argv = {"/usr/bin/lsof"};
        for (const auto& a : LsofRun::arguments(paths))
            argv.push_back(a);
        std::string text;
        test::run(argv, &text);
        return std::optional<std::string>(text);
    });
    for (const auto* scanner : {&asUser, &fromRoot}) {
        const auto result = scanner->scan(drive->mountPaths());
        std::set<std::string> paths;
        for (const auto& h : result.holders)
            if (h.id() == holder->pid())
                for (const auto& f : h.process.files)
                    paths.insert(f.path);
        EXPECT_EQ(paths, expected) << (scanner == &asUser ? "as the user" : "from root");
    }
}

// lsof in the C locale (as a service, cron or a script runs it) escapes a name outside ASCII and
// a backslash; the parser gives back the name as it is.
TEST(HolderScanIntegration, NamesPrintedInTheCLocaleAreDecoded) {
    QUORVEL_REQUIRE_ROOT();
    LoopDriveOptions options;
    options.labels = {"QT-HLD-CAFE"};
    std::string why;
    auto drive = LoopDrive::create(options, &why);
    ASSERT_TRUE(drive) << why;
    const std::string file = drive->makeFile("caf\u00e9/b\\s\tx.txt");
    const UniqueFd own(::open(file.c_str(), O_RDONLY));
    ASSERT_GE(own.get(), 0);
    std::string output;
    test::run({"/usr/bin/env", "LC_ALL=C", "/usr/bin/lsof", "-w", "-n", "-P", "-F",
               std::string(LsofParser::fields), "-p", std::to_string(::getpid())},
              &output);
    EXPECT_NE(output.find("caf\\xc3\\xa9/b\\\\s\\tx.txt"), std::string::npos) << output;
    std::set<std::string> paths;
    for (const auto& record : LsofParser::parse(output))
        for (const auto& f : record.files)
            paths.insert(f.path);
    EXPECT_TRUE(paths.contains(file)) << output;
}

// Descriptors that write nothing to the drive: one opened O_PATH (lsof calls it "u") and a FIFO
// opened for reading and writing.
TEST(HolderScanIntegration, PathOnlyDescriptorsAndFifosAreNoWriters) {
    QUORVEL_REQUIRE_ROOT();
    LoopDriveOptions options;
    options.labels = {"QT-HLD-OPATH"};
    std::string why;
    auto drive = LoopDrive::create(options, &why);
    ASSERT_TRUE(drive) << why;
    const std::string m = drive->mountPaths().at(0);
    drive->makeFile("named.txt");
    ASSERT_EQ(::mkfifo((m + "/fifo").c_str(), 0600), 0);
    HeldProcess::Options run;
    run.program = "/usr/bin/python3";
    run.args = {"-c",
                "import os, sys, time\n"
                "a = os.open(sys.argv[1], os.O_PATH | os.O_WRONLY)\n"
                "b = os.open(sys.argv[2], os.O_RDWR)\n"
                "print('ready', flush=True)\n"
                "time.sleep(300)\n",
                m + "/named.txt", m + "/fifo"};
    auto holder = HeldProcess::spawn(run, &why);
    ASSERT_TRUE(holder) << why;
    const auto a = assessedHolder(*drive, holder->pid());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->rowID, "interpreter") << a->sentence;
    EXPECT_NE(a->category, HolderCategory::block);
    EXPECT_EQ(a->holder.process.writeFiles(), std::vector<OpenFile>{}) << a->sentence;
    EXPECT_EQ(a->holder.process.files.size(), 2u);
}

// btrfs gives each subvolume a device number of its own and shows a mapped file with the file
// system's: lsof, matching the mount's one number, misses both; the scan still finds them.
TEST(HolderScanIntegration, HoldersOfEverySubvolumeOfABtrfsDrive) {
    QUORVEL_REQUIRE_ROOT();
    LoopDriveOptions options;
    options.labels = {"QT-HLD-BTRFS"};
    options.fsType = "btrfs";
    options.sizeMiB = 160;
    std::string why;
    auto drive = LoopDrive::create(options, &why);
    ASSERT_TRUE(drive) << why;
    const std::string m = drive->mountPaths().at(0);
    ASSERT_EQ(test::run({"/usr/bin/btrfs", "-q", "subvolume", "create", m + "/sub"}, &why), 0)
        << why;
    const std::string mappedFile = drive->makeFile("lib.bin", 65536);

    auto writer = HeldProcess::holder({"--write", m + "/sub/out.log"});
    HeldProcess::Options run;
    run.program = "/usr/bin/python3";
    run.args = {"-c",
                "import mmap, os, sys, time\n"
                "f = os.open(sys.argv[1], os.O_RDONLY)\n"
                "m = mmap.mmap(f, 0, prot=mmap.PROT_READ)\n"
                "os.close(f)\n"
                "os.chdir('/')\n"
                "print('ready', flush=True)\n"
                "time.sleep(300)\n",
                mappedFile};
    auto mapper = HeldProcess::spawn(run, &why);
    ASSERT_TRUE(writer && mapper) << why;

    const auto w = assessedHolder(*drive, writer->pid());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->rowID, "writing") << w->sentence;
    EXPECT_EQ(w->category, HolderCategory::block);
    EXPECT_NE(w->sentence.find("\u201csub/out.log\u201d"), std::string::npos) << w->sentence;

    const auto r = assessedHolder(*drive, mapper->pid());
    ASSERT_TRUE(r);
    std::string files;
    for (const auto& f : r->holder.process.files)
        files += f.fd + " " + f.type + " " + f.path + "\n";
    // Python's mmap keeps a descriptor of its own besides the mapping.
    const auto& seen = r->holder.process.files;
    EXPECT_NE(std::find(seen.begin(), seen.end(), OpenFile("mem", std::nullopt, "REG", mappedFile)),
              seen.end())
        << files;
    EXPECT_TRUE(r->holder.process.writeFiles().empty());
}
