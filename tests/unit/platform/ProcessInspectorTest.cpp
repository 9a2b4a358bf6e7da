/*
 * Checks ProcessInspector against a fake /proc tree built by ProcFixture and against desktop-entry
 * folders in temporary directories. Each test adds process records to the fixture, builds an
 * inspector over its root, and checks the details record it returns: name, start time, arguments,
 * standard streams, child names, and the app name and id taken from desktop entries or sandbox
 * ids. Ancestry is checked through the inspector and also through FakeProcessInspector, which
 * walks only the records it is given. Desktop entries are read once per inspector, so a test that
 * wants them read again builds a new one.
 */
#include "Platform/ProcessInspector.h"

#include "tests/support/FakeProcessInspector.h"
#include "tests/support/ProcFixture.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::ProcFixture;
using test::TempDir;

class InspectorFixture : public ::testing::Test {
protected:
    // Desktop-entry folders, most important first.
    TempDir userApps, systemApps, programs;

    // Each call builds a new inspector over the fixture's root that searches userApps before
    // systemApps; programs is no desktop folder and only holds the files that Exec lines and exe
    // links name.
    ProcessInspector inspector() const {
        return ProcessInspector(proc.root(), std::vector{userApps.path(), systemApps.path()});
    }
    // Creates the sub-folders first, so relative names such as vendor/mail.desktop can be written.
    void entry(const TempDir& dir, const std::string& relative, const std::string& body) {
        fs::create_directories((fs::path(dir.path()) / relative).parent_path());
        std::ofstream(fs::path(dir.path()) / relative) << body;
    }
    // Writes a small shell script with owner-only read, write and execute, so entries and exe
    // links point at a real file; returns its full path.
    std::string program(const std::string& name) {
        const std::string path = programs.path() + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    // The fake /proc tree; its root() is the folder the inspector reads.
    ProcFixture proc;
};

// A login shell's comm begins with '-'; the name drops it while args keeps argv[0] as it is.
TEST_F(InspectorFixture, ReadsTheFactsOfAProcess) {
    proc.add({.pid = 42,
              .comm = "-zsh",
              .ppid = 7,
              .uid = 1001,
              .startTicks = 12'345,
              .exe = "/usr/bin/zsh",
              .cmdline = "-zsh\0--login\0\0last\0"s});
    auto d = inspector().details(42);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->pid, 42);
    EXPECT_EQ(d->name, "zsh");
    EXPECT_EQ(d->path, "/usr/bin/zsh");
    EXPECT_EQ(d->ppid, 7);
    EXPECT_EQ(d->uid, 1001u); // the effective one, not the real one
    // btime × 10⁶ + 12,345 ticks at the system's clock rate
    const auto hz = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    // Start time is in microseconds: with 100 ticks a second, 12,345 ticks adds 123,450,000 µs to
    // the boot time.
    EXPECT_EQ(d->startTime, ProcFixture::bootSeconds * 1'000'000 + 12'345ull * 1'000'000 / hz);
    // The command line splits at each NUL: the doubled NUL gives an empty argument, and the final
    // NUL ends "last" without adding another.
    EXPECT_EQ(d->args, (std::vector<std::string>{"-zsh", "--login", "", "last"}));
    EXPECT_FALSE(d->appName);
    EXPECT_FALSE(d->bundleID);
}

// Only one leading '-' goes ("--x" gives "-x", "-" gives ""), and parentheses inside the comm stay
// part of the name.
TEST_F(InspectorFixture, NameRules) {
    struct Case {
        std::string comm, expected;
    } cases[] = {{"-bash", "bash"}, {"--x", "-x"}, {"a) (b", "a) (b"}, {"-", ""}};
    // A fresh pid for each case keeps records from overwriting one another.
    int32_t pid = 100;
    for (const auto& c : cases) {
        proc.add({.pid = pid, .comm = c.comm});
        auto d = inspector().details(pid++);
        ASSERT_TRUE(d) << c.comm;
        EXPECT_EQ(d->name, c.expected) << c.comm;
    }
}

// The kernel keeps 15 bytes of a name; the program file or the command line gives the rest.
TEST_F(InspectorFixture, FullNameOfANameTheKernelCut) {
    // Each case replaces a 15-byte comm with the base name of the exe link or of an argument that
    // begins with it: python3.11 does not, so the script's argument gives the name, and with no
    // exe link argv[0] "./SuperLongProgramX" does.
    struct Case {
        std::string comm;
        std::optional<std::string> exe;
        std::string cmdline, expected;
    } cases[] = {
        {"SuperLongProgra", "/media/A/bin/SuperLongProgramName", "", "SuperLongProgramName"},
        {"SuperLongProgra", "/usr/bin/python3.11", "python3\0/media/A/SuperLongProgram.py\0"s,
         "SuperLongProgram.py"},
        {"SuperLongProgra", std::nullopt, "./SuperLongProgramX\0-v\0"s, "SuperLongProgramX"},
        // Neither begins with the short name: it stays.
        {"SuperLongProgra", "/usr/bin/other-program", "other\0"s, "SuperLongProgra"},
        // Shorter than 15 bytes: never cut, so never replaced.
        {"tool", "/usr/bin/toolbox", "toolbox\0"s, "tool"},
    };
    int32_t pid = 300;
    for (const auto& c : cases) {
        proc.add({.pid = pid, .comm = c.comm, .exe = c.exe, .cmdline = c.cmdline});
        auto d = inspector().details(pid++);
        ASSERT_TRUE(d) << c.expected;
        EXPECT_EQ(d->name, c.expected);
    }
}

TEST_F(InspectorFixture, StandardStreamsAndWhatTheySay) {
    // Entries are the targets of descriptors 0, 1 and 2; "" stands for a closed descriptor.
    proc.add({.pid = 70, .fds = {"/dev/pts/4", "/media/A/out", "pipe:[77]"}});
    proc.add({.pid = 71, .fds = {"/dev/null", "pipe:[5]", ""}});
    proc.add({.pid = 72, .fds = {"/dev/null", "socket:[9]", "/dev/null"}});
    proc.add({.pid = 73, .fds = {"/dev/null", "/dev/null", "/home/me/.xsession-errors"}});
    const auto a = inspector().details(70), b = inspector().details(71),
               c = inspector().details(72), d = inspector().details(73);
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(a->standardStreams,
              (std::vector<std::string>{"/dev/pts/4", "/media/A/out", "pipe:[77]"}));
    EXPECT_TRUE(a->hasTerminal());
    // A file or pipe on standard output counts as captured output; /dev/null and a socket (record
    // c) do not.
    EXPECT_EQ(a->outputCapture(), "/media/A/out");
    EXPECT_EQ(b->standardStreams, (std::vector<std::string>{"/dev/null", "pipe:[5]", ""}));
    EXPECT_FALSE(b->hasTerminal());
    EXPECT_EQ(b->outputCapture(), "pipe:[5]");
    EXPECT_FALSE(c->hasTerminal());
    EXPECT_EQ(c->outputCapture(), std::nullopt);
    // Standard error alone is no output to cut short.
    EXPECT_EQ(d->outputCapture(), std::nullopt);
}

// The link lsof's descriptor field names, as the system gives it (bytes as they are).
TEST_F(InspectorFixture, FileTargetsAreTheProcessesOwnLinks) {
    // Descriptor 3's target holds a raw 0x02 byte and the exe holds the literal text "^A", so
    // neither is escaped nor unescaped on the way out.
    proc.add({.pid = 80,
              .exe = "/media/A/bin/t^Ax",
              .fds = {"/dev/null", "", "",
                      "/media/A/a\x02"
                      "b"}});
    // Binding the returned temporary to a const reference extends its lifetime to the end of the
    // test.
    const auto& i = inspector();
    EXPECT_EQ(i.fileTarget(80, "3"), "/media/A/a\x02"
                                     "b");
    // "txt" reads the exe link rather than a numbered descriptor.
    EXPECT_EQ(i.fileTarget(80, "txt"), "/media/A/bin/t^Ax");
    EXPECT_EQ(i.fileTarget(80, "1"), std::nullopt); // closed
    EXPECT_EQ(i.fileTarget(80, "mem"), std::nullopt);
    // A name that is a path is refused, even one that would lead back to descriptor 3.
    EXPECT_EQ(i.fileTarget(80, "../80/fd/3"), std::nullopt);
    EXPECT_EQ(i.fileTarget(81, "3"), std::nullopt); // no such process
}

TEST_F(InspectorFixture, UnreadableFactsLeaveFieldsEmptyButKeepTheRecord) {
    // A record like a kernel thread's: no exe link and an empty command line, yet the record is
    // still returned.
    proc.add({.pid = 50, .comm = "kworker/0:1", .ppid = 2, .uid = 0}); // no exe, empty cmdline
    auto d = inspector().details(50);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->path);
    EXPECT_TRUE(d->args.empty());
    EXPECT_TRUE(d->childNames.empty());
    EXPECT_FALSE(d->appName);
    EXPECT_FALSE(d->bundleID);
}

TEST_F(InspectorFixture, MissingProcessGivesNothing) {
    EXPECT_FALSE(inspector().details(4242));
    EXPECT_FALSE(inspector().details(-1));
    // A status file alone is not enough: without stat the pid gives no record.
    proc.write("77/status", "Name:\tx\n"); // a half-gone process: no stat
    EXPECT_FALSE(inspector().details(77));
}

TEST_F(InspectorFixture, ArgumentsAreRepairedUtf8) {
    // The lone byte 0xE9 is not valid UTF-8 and becomes U+FFFD, bytes EF BF BD.
    proc.add({.pid = 60, .cmdline = "ed\0caf\xe9\0"s});
    auto d = inspector().details(60);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->args, (std::vector<std::string>{"ed", "caf\xef\xbf\xbd"}));
}

TEST_F(InspectorFixture, ChildNamesFromEveryThreadInOrder) {
    // Two threads' child lists are read in thread order and then in list order; names go through
    // the same '-' rule, so "-bash" gives "bash".
    proc.add({.pid = 10, .threadChildren = {{11, 12}, {13, 99}}});
    proc.add({.pid = 11, .comm = "-bash"});
    proc.add({.pid = 12, .comm = "vim"});
    proc.add({.pid = 13, .comm = "less"}); // 99 does not exist: its empty name is left out
    auto d = inspector().details(10);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->childNames, (std::vector<std::string>{"bash", "vim", "less"}));
}

// 600 children are listed; the details keep the first 512 in order, c1000 through c1511.
TEST_F(InspectorFixture, OnlyTheFirst512ChildrenCount) {
    std::vector<int32_t> children;
    for (int32_t pid = 1000; pid < 1600; ++pid) {
        children.push_back(pid);
        proc.add({.pid = pid, .comm = "c" + std::to_string(pid)});
    }
    proc.add({.pid = 900, .threadChildren = {children}});
    auto d = inspector().details(900);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->childNames.size(), 512u);
    EXPECT_EQ(d->childNames.front(), "c1000");
    EXPECT_EQ(d->childNames.back(), "c1511");
}

// Processes are matched to entries by the program the Exec line starts; of the two viewer entries
// the test expects org.example.Viewer's name and id.
TEST_F(InspectorFixture, DesktopEntryWhoseExecNamesTheExecutable) {
    const std::string viewer = program("viewer");
    const std::string python = program("python3");
    const std::string mail = program("mail");
    fs::create_symlink(mail, programs.path() + "/mail-launcher");
    entry(systemApps, "org.example.Viewer.desktop",
          "[Desktop Entry]\nType=Application\nName=Viewer\nName[de]=Betrachter\nExec=" + viewer +
              " --new-window %U\n");
    // A second, plainer entry for the same program wins; a script entry never names python.
    entry(systemApps, "viewer-url-handler.desktop",
          "[Desktop Entry]\nType=Application\nName=Viewer URL\nExec=" + viewer + " --url %u\n");
    entry(systemApps, "script.desktop",
          "[Desktop Entry]\nType=Application\nName=Script\nExec=" + python + " /opt/s.py\n");
    // Sub-folders make the file id; the Exec goes through env and a symbolic link.
    entry(systemApps, "vendor/mail.desktop",
          "[Desktop Entry]\nName=Mail\nType=Application\nExec=env GDK_BACKEND=x11 \"" +
              programs.path() + "/mail-launcher\"\n\n[Desktop Action New]\nName=New\n");
    // Entries that start nothing are skipped.
    entry(systemApps, "empty.desktop", "[Desktop Entry]\nType=Application\nName=E\nExec=\"\"\n");
    entry(systemApps, "none.desktop", "[Desktop Entry]\nType=Application\nName=N\n");
    // Type=Link is skipped even though its Exec names the viewer.
    entry(systemApps, "link.desktop", "[Desktop Entry]\nType=Link\nName=L\nExec=" + viewer + "\n");
    proc.add({.pid = 30, .exe = viewer});
    proc.add({.pid = 31, .exe = python});
    proc.add({.pid = 32, .exe = mail});
    auto inspect = inspector();

    auto d = inspect.details(30);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->appName, "Viewer");
    EXPECT_EQ(d->bundleID, "org.example.Viewer");
    auto script = inspect.details(31);
    ASSERT_TRUE(script);
    EXPECT_FALSE(script->appName);
    EXPECT_FALSE(script->bundleID);
    auto m = inspect.details(32);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->appName, "Mail");
    // The id comes from the path below the folder with '/' turned into '-' and ".desktop" dropped:
    // vendor/mail.desktop gives vendor-mail; the Exec reaches mail through env and a quoted
    // symbolic link.
    EXPECT_EQ(m->bundleID, "vendor-mail");
}

// Both folders hold entries with the same file id; the one in userApps decides, and Hidden=true
// there hides the system entry altogether.
TEST_F(InspectorFixture, EarlierDesktopFolderOverridesAndHides) {
    const std::string editor = program("editor");
    const std::string player = program("player");
    entry(userApps, "editor.desktop",
          "[Desktop Entry]\nType=Application\nName=My Editor\nExec=" + editor + "\n");
    entry(systemApps, "editor.desktop",
          "[Desktop Entry]\nType=Application\nName=Editor\nExec=" + editor + "\n");
    entry(userApps, "player.desktop", "[Desktop Entry]\nHidden=true\n");
    entry(systemApps, "player.desktop",
          "[Desktop Entry]\nType=Application\nName=Player\nExec=" + player + "\n");
    proc.add({.pid = 40, .exe = editor});
    proc.add({.pid = 41, .exe = player});
    auto inspect = inspector();
    EXPECT_EQ(inspect.details(40)->appName, "My Editor");
    EXPECT_FALSE(inspect.details(41)->appName);
}

// A Flatpak process is known by the name key of its flatpak info, or by FLATPAK_ID in its
// environment; a Snap process by the folder after /snap/ in its exe path. The entry
// notes_notes.desktop gives the Snap "notes" its name.
TEST_F(InspectorFixture, SandboxedAppsByTheirId) {
    entry(systemApps, "org.example.Paint.desktop",
          "[Desktop Entry]\nType=Application\nName=Paint\nExec=/usr/bin/flatpak run "
          "org.example.Paint\n");
    entry(systemApps, "notes_notes.desktop",
          "[Desktop Entry]\nType=Application\nName=Notes\nExec=/snap/bin/notes\n");
    proc.add({.pid = 70,
              .exe = "/app/bin/paint",
              .flatpakInfo = "[Application]\nname=org.example.Paint\nruntime=x\n"});
    proc.add(
        {.pid = 71, .exe = "/app/bin/other", .env = "HOME=/root\0FLATPAK_ID=org.example.Other\0"s});
    proc.add({.pid = 72, .exe = "/snap/notes/12/usr/bin/notes"});
    proc.add({.pid = 73, .exe = "/snap/tool/3/bin/tool"});
    auto inspect = inspector();

    auto paint = inspect.details(70);
    EXPECT_EQ(paint->appName, "Paint");
    EXPECT_EQ(paint->bundleID, "org.example.Paint");
    auto other = inspect.details(71); // no entry: the id alone
    EXPECT_FALSE(other->appName);
    EXPECT_EQ(other->bundleID, "org.example.Other");
    auto notes = inspect.details(72);
    EXPECT_EQ(notes->appName, "Notes");
    EXPECT_EQ(notes->bundleID, "notes");
    auto tool = inspect.details(73);
    EXPECT_FALSE(tool->appName);
    EXPECT_EQ(tool->bundleID, "tool");
}

// The entry is removed after the first lookup, yet the same inspector keeps answering from what it
// read.
TEST_F(InspectorFixture, DesktopEntriesAreReadOncePerInspector) {
    const std::string viewer = program("viewer");
    entry(systemApps, "viewer.desktop",
          "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + viewer + "\n");
    proc.add({.pid = 30, .exe = viewer});
    auto inspect = inspector();
    EXPECT_EQ(inspect.details(30)->appName, "Viewer");
    fs::remove(systemApps.path() + "/viewer.desktop");
    EXPECT_EQ(inspect.details(30)->appName, "Viewer");
    EXPECT_FALSE(inspector().details(30)->appName); // a new inspector reads afresh
}

// The walk includes the pid itself and stops before pid 1.
TEST_F(InspectorFixture, AncestryWalksTheParentsAbovePid1) {
    proc.add({.pid = 300, .ppid = 200});
    proc.add({.pid = 200, .ppid = 100});
    proc.add({.pid = 100, .ppid = 1});
    proc.add({.pid = 1, .ppid = 0});
    EXPECT_EQ(inspector().ancestry(300), (std::set<int32_t>{100, 200, 300}));
}

// Only pid and ppid are set; every other field keeps its default.
ProcessDetails facts(int32_t pid, int32_t ppid) {
    ProcessDetails d;
    d.pid = pid;
    d.ppid = ppid;
    return d;
}

TEST(Ancestry, StopsAtPid1AtUnreadableProcessesAndAtLoops) {
    // 30's parent 40 has no record, 50 and 60 name each other as parent, and 2's parent is pid 0.
    FakeProcessInspector fake(
        {facts(10, 1), facts(20, 10), facts(30, 40), facts(50, 60), facts(60, 50), facts(2, 0)});
    struct Case {
        int32_t pid;
        std::set<int32_t> expected;
    } cases[] = {
        {10, {10}},     // parent is pid 1
        {20, {10, 20}}, //
        {30, {30, 40}}, // 40 cannot be read: it is in, the walk stops there
        {50, {50, 60}}, // a loop in the parent chain
        {2, {2}},       // pid 0 is never in it
        {1, {}},        {0, {}}, {-5, {}}, {99, {99}}, // unknown pid: itself only
    };
    for (const auto& c : cases)
        EXPECT_EQ(fake.ancestry(c.pid), c.expected) << c.pid;
}

} // namespace
} // namespace quorvel
