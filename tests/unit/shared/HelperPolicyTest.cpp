/*
 * Unit tests pin down the rules the helper's policy applies before it acts: which mount paths are
 * plausible or per-user, which filesystem types count as local, which processes and signals may be
 * ended, and which peers may call or serve. Most tests are tables of cases passed to one static
 * HelperPolicy function, with each case's path, name or label streamed into the failure message so
 * a failing row names itself. Two tests use more than plain values: one spawns a shell that execs
 * another program, and one builds a fake /proc tree with ProcFixture. The socket-path test
 * restores the environment variable it changes, so later tests see it unchanged.
 */
#include "Shared/HelperPolicy.h"

#include "Shared/UniqueFd.h"
#include "tests/support/ProcFixture.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvel {
namespace {

using namespace std::string_literals;

// The expected values accept a drive directly under /media, or a user folder then a drive under
// /media or /run/media. Trailing slashes, '.', '..', empty components, an embedded NUL, roots that
// only share a prefix and relative paths are all refused, while a name that merely starts with
// dots is accepted.
TEST(HelperPolicy, PlausibleMountPaths) {
    struct Case {
        // path is a std::string, so cases written with the s suffix keep their embedded NUL.
        // Without the suffix the literal would end at the NUL and test the plausible path before
        // it.
        std::string path;
        bool plausible;
    } cases[] = {
        {"/media/USB", true},
        {"/media/alice/USB", true},
        {"/run/media/alice/USB", true},
        {"/media/My Drive", true},
        {"/media/..hidden", true},
        {"/media/USB/", false},             // trailing slash
        {"/media/alice/USB/", false},       //
        {"/media/", false},                 // the root itself
        {"/media", false},                  //
        {"/run/media/", false},             //
        {"/run/media/alice", false},        // the user folder, not a drive
        {"/media/.", false},                //
        {"/media/..", false},               //
        {"/media/alice/.", false},          //
        {"/media/../etc", false},           //
        {"/run/media/alice/..", false},     //
        {"/media/a/b/c", false},            // deeper
        {"/run/media/a/b/c", false},        //
        {"/media//USB", false},             // empty component
        {"/run/media//USB", false},         //
        {"/media/USB\0x"s, false},          // NUL
        {"/mnt/USB", false},                // outside the roots
        {"/srv/USB", false},                //
        {"/home/alice", false},             //
        {"/", false},                       //
        {"", false},                        //
        {"media/USB", false},               // relative
        {"/mediafoo/USB", false},           //
        {"/run/media/alice/USB\0"s, false}, //
    };
    for (const auto& c : cases)
        EXPECT_EQ(HelperPolicy::isPlausibleMountPath(c.path), c.plausible) << c.path;
}

// Each of these paths fails isPlausibleMountPath, so a false result here shows that plausibility
// decides before any mount lookup does.
TEST(HelperPolicy, IsMountPointRefusesImplausiblePathsBeforeLookingAtThem) {
    // Real mount points, but not removable-media ones.
    for (const char* path : {"/", "/proc", "/tmp", "/media"})
        EXPECT_FALSE(HelperPolicy::isMountPoint(path)) << path;
    // A path of plausible shape that does not exist must answer false rather than fail.
    EXPECT_FALSE(HelperPolicy::isMountPoint("/media/quorvel-no-such-drive"));
}

// Block-backed types, fuseblk among them, are local. Network filesystems, bare fuse and every
// fuse.* subtype listed are not, whatever device name they report.
TEST(HelperPolicy, LocalFilesystems) {
    struct Case {
        std::string type;
        bool local;
    } cases[] = {
        {"ext4", true},         {"vfat", true},   {"btrfs", true},
        {"fuseblk", true},     // ntfs-3g, exfat-fuse run as root
        {"fuse.exfat", false}, // whatever /dev path it names, the kernel backs it with none
        {"nfs", false},         {"nfs4", false},  {"cifs", false},
        {"smb3", false},        {"sshfs", false}, {"fuse.sshfs", false},
        {"fuse.rclone", false}, {"fuse", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HelperPolicy::isLocalFilesystem(c.type), c.local) << c.type;
}

// Names match exactly, so case, trailing spaces and a trailing dot all miss. The list also holds
// the 15-character form that the kernel keeps as a process name. Only signals 9 and 15 (SIGKILL
// and SIGTERM) may be sent.
TEST(HelperPolicy, WhatTheHelperMayEnd) {
    for (const char* name : {"updatedb", "updatedb.plocate", "updatedb.mlocate",
                             "updatedb.plocat" /* as the kernel shortens it */})
        EXPECT_TRUE(HelperPolicy::rootTerminable().contains(name)) << name;
    for (const char* name : {"Updatedb", "updatedb ", "updatedb.", "bash", "", "tracker-miner-f"})
        EXPECT_FALSE(HelperPolicy::rootTerminable().contains(name)) << name;
    EXPECT_EQ(HelperPolicy::allowedSignals(), (std::set<int32_t>{9, 15}));
}

// Judged by who runs it and which file it runs, never by the name a process gives itself.
TEST(HelperPolicy, OnlyRootsLocateDatabaseBuilderMayBeEnded) {
    // A regular file with mode 0755, which only its owner can write.
    const uint32_t program = S_IFREG | 0755;
    // builder is the one accepted target. Each refused case below copies it and changes one field,
    // so a failure points at the check that field feeds.
    const HelperPolicy::TargetProcess builder{
        "updatedb.plocate", 1, 0, 0, "/usr/sbin/updatedb.plocate", 0, program, 1, {}, {}};
    EXPECT_TRUE(HelperPolicy::mayTerminate(builder));

    struct Case {
        const char* what;
        HelperPolicy::TargetProcess process;
    };
    // Copies builder, lets change edit the copy and returns it, which leaves builder intact for
    // the next case.
    const auto with = [&](auto change) {
        auto p = builder;
        change(p);
        return p;
    };
    // Both real and effective uid must be 0. The name and exe path must be the builder's, with no
    // " (deleted)" suffix. The exe must be readable, owned by root and not writable by others, and
    // a missing mode is refused rather than assumed.
    const Case refused[] = {
        {"a user's process", with([](auto& p) { p.realUid = p.effectiveUid = 1000; })},
        {"set-uid root run by a user", with([](auto& p) { p.realUid = 1000; })},
        {"root after dropping to a user", with([](auto& p) { p.effectiveUid = 1000; })},
        {"another program", with([](auto& p) {
             p.name = "bash";
             p.exePath = "/usr/bin/bash";
         })},
        {"program file replaced while running", with([](auto& p) {
             p.name = "updatedb.plocate (deleted)";
             p.exePath = "/usr/sbin/updatedb.plocate (deleted)";
         })},
        {"program file unreadable", with([](auto& p) { p.exePath.reset(); })},
        {"program file a user owns", with([](auto& p) { p.exeOwnerUid = 1000; })},
        {"program file others may write", with([](auto& p) { p.exeMode = S_IFREG | 0757; })},
        {"program file not inspected", with([](auto& p) { p.exeMode.reset(); })},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(HelperPolicy::mayTerminate(c.process)) << c.what;
}

// An exec keeps the number, the start and the handle, not the program: looked at again, it is
// another program; and a run that ended is none.
TEST(HelperPolicy, AProgramExecdSinceTheFirstLookIsAnother) {
    namespace fs = std::filesystem;
    // The shell blocks in read until the test writes a line, then execs sleep in the same process,
    // so the pid stays while the program changes.
    const char* argv[] = {"/bin/sh", "-c", "read line; exec /bin/sleep 60", nullptr};
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    // Both pipe ends are owned by UniqueFd so that an early ASSERT return still closes them.
    UniqueFd readEnd(input[0]), writeEnd(input[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets the pipe's read end as its stdin (fd 0).
    posix_spawn_file_actions_adddup2(&actions, readEnd.get(), 0);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its read end once the spawn is done, leaving only the child holding it.
    readEnd.reset();
    // Reads the /proc/<pid>/exe link. With an error_code it yields an empty string instead of
    // throwing when the link cannot be read.
    const auto exe = [&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    };
    // Polls every 10 ms for at most 1000 rounds, about 10 s, then asks once more so the returned
    // value reflects the final state.
    const auto waitUntil = [](const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    // canonical resolves /bin/sh through any symlinks, because the exe link names the resolved
    // file and a plain string compare would otherwise never match.
    const auto shell = fs::canonical("/bin/sh").string();
    ASSERT_TRUE(waitUntil([&] { return exe() == shell; })) << exe();

    // The snapshot is taken while the shell runs, so the exec that follows is a change the
    // snapshot must notice.
    const auto first = HelperPolicy::targetProcess(pid);
    ASSERT_TRUE(first);
    EXPECT_TRUE(HelperPolicy::runsSameProgram(*first));
    // A copy with its handle cleared must not match: nothing then ties the snapshot to the live
    // process.
    auto noHandle = *first;
    noHandle.handle.reset();
    EXPECT_FALSE(HelperPolicy::runsSameProgram(noHandle)) << "without a handle nothing is known";

    // The newline lets read return, and the shell execs sleep.
    ASSERT_EQ(::write(writeEnd.get(), "\n", 1), 1); // now it becomes sleep
    writeEnd.reset();
    const auto sleeper = fs::canonical("/bin/sleep").string();
    ASSERT_TRUE(waitUntil([&] { return exe() == sleeper; })) << exe();
    // The old snapshot now fails, while a fresh one of the same pid passes.
    EXPECT_FALSE(HelperPolicy::runsSameProgram(*first));
    EXPECT_TRUE(HelperPolicy::runsSameProgram(*HelperPolicy::targetProcess(pid)));

    // This snapshot is taken while sleep still runs. After SIGKILL and waitpid reap the child, the
    // same snapshot must fail because the run has ended.
    const auto second = HelperPolicy::targetProcess(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(second);
    EXPECT_FALSE(HelperPolicy::runsSameProgram(*second)); // ended
}

// Only <root>/<user>/<drive> under /media or /run/media with a user folder equal to the name
// passes. Longer or shorter names that share a prefix, another user, the user folder itself, '..',
// other roots and a trailing slash fail.
TEST(HelperPolicy, DrivesMountedForAUser) {
    for (const char* path : {"/media/alice/USB", "/run/media/alice/My Disk"})
        EXPECT_TRUE(HelperPolicy::isMountedFor(path, "alice")) << path;
    for (const char* path :
         {"/media/USB", "/media/alicex/USB", "/media/alic/USB", "/run/media/bob/USB",
          "/media/alice", "/media/alice/../bob/USB", "/home/alice/USB", "/media/alice/USB/"})
        EXPECT_FALSE(HelperPolicy::isMountedFor(path, "alice")) << path;
    // An empty user name matches nothing, not even an empty path component.
    EXPECT_FALSE(HelperPolicy::isMountedFor("/media//USB", ""));
    // Which paths are decided by their <user> alone, and which by the owner of the root folder.
    for (const char* path : {"/media/alice/USB", "/run/media/bob/My Disk"})
        EXPECT_TRUE(HelperPolicy::isPerUserMountPath(path)) << path;
    // Per-user means exactly a user and a drive component under /media or /run/media. A drive
    // directly under /media, deeper paths, the user folder alone, other roots, '..' and a trailing
    // slash are not per-user.
    for (const char* path : {"/media/USB", "/media/alice/USB/x", "/run/media/alice", "/mnt/a/b",
                             "/media/alice/..", "/media/alice/USB/"})
        EXPECT_FALSE(HelperPolicy::isPerUserMountPath(path)) << path;
    // Root asks about any drive; the check of other users' drives needs real mounts.
    EXPECT_TRUE(HelperPolicy::mayAskAbout("/media/anything", 0));
}

// Without the variable the fixed default path is returned, and with it the value comes back
// verbatim.
TEST(HelperPolicy, SocketPathFromTheEnvironment) {
    const char* old = std::getenv("QUORVEL_HELPER_SOCKET");
    // The old value is copied out, because the pointer getenv returns may not stay valid after
    // setenv or unsetenv.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    unsetenv("QUORVEL_HELPER_SOCKET");
    EXPECT_EQ(HelperPolicy::socketPath(), "/run/quorvel/helper.sock");
    setenv("QUORVEL_HELPER_SOCKET", "/tmp/q/test.sock", 1);
    EXPECT_EQ(HelperPolicy::socketPath(), "/tmp/q/test.sock");
    // The prior state is restored, including its absence, so later tests are not affected.
    if (saved)
        setenv("QUORVEL_HELPER_SOCKET", saved->c_str(), 1);
    else
        unsetenv("QUORVEL_HELPER_SOCKET");
}

// Only path endings are asserted; nothing is asserted about the prefix before them.
TEST(HelperPolicy, InstalledProgramPaths) {
    EXPECT_TRUE(HelperPolicy::installedAppPath().ends_with("/bin/Quorvel"));
    EXPECT_TRUE(HelperPolicy::installedHelperPath().ends_with("/quorvel/QuorvelHelper"));
    // The windows run as the window program, so it is the app as much as Quorvel is.
    const auto apps = HelperPolicy::installedAppPaths();
    // There are exactly two app paths, and the first is the same as installedAppPath.
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0], HelperPolicy::installedAppPath());
    EXPECT_TRUE(apps[1].ends_with("/libexec/quorvel/quorvel-app")) << apps[1];
}

// Builds PeerFacts with a fixed pid and, by default, a root-owned regular file of mode 0755, so
// each case states only what differs.
HelperPolicy::PeerFacts peer(uint32_t uid, std::optional<std::string> exe,
                             std::optional<uint32_t> owner = 0,
                             std::optional<uint32_t> mode = S_IFREG | 0755) {
    return {
        .pid = 4321, .uid = uid, .exePath = std::move(exe), .exeOwnerUid = owner, .exeMode = mode};
}

// A caller must run exactly the app path, under any uid, while a helper must run exactly the
// helper path as uid 0. Both also need a known owner of root, a known mode of a regular file, and
// no group or other write bits.
TEST(HelperPolicy, PeerChecks) {
    const std::string app = "/usr/bin/Quorvel";
    const std::string helper = "/usr/libexec/quorvel/QuorvelHelper";
    struct Case {
        const char* what;
        HelperPolicy::PeerFacts facts;
        bool caller; // passes checkCaller(app)
        bool helps;  // passes checkHelper(helper)
    } cases[] = {
        {"the app as a user", peer(1000, app), true, false},
        {"the app as root", peer(0, app), true, false},
        {"the helper as root", peer(0, helper), false, true},
        {"the helper as a user", peer(1000, helper), false, false},
        {"another program", peer(1000, "/usr/bin/python3"), false, false},
        {"a replaced program", peer(1000, app + " (deleted)"), false, false},
        {"a path with the name as prefix", peer(1000, app + "2"), false, false},
        {"unreadable exe", peer(0, std::nullopt), false, false},
        {"owned by a user", peer(1000, app, 1000), false, false},
        {"group-writable", peer(1000, app, 0, S_IFREG | 0775), false, false},
        {"world-writable helper", peer(0, helper, 0, S_IFREG | 0757), false, false},
        {"not a regular file", peer(0, helper, 0, S_IFDIR | 0755), false, false},
        {"no file facts", peer(0, helper, std::nullopt, std::nullopt), false, false},
    };
    for (const auto& c : cases) {
        auto asCaller = HelperPolicy::checkCaller(c.facts, app);
        auto asHelper = HelperPolicy::checkHelper(c.facts, helper);
        EXPECT_EQ(asCaller.ok, c.caller) << c.what << ": " << asCaller.reason;
        EXPECT_EQ(asHelper.ok, c.helps) << c.what << ": " << asHelper.reason;
        // A verdict carries a reason exactly when it fails, so an empty reason and ok must agree.
        EXPECT_EQ(asCaller.reason.empty(), asCaller.ok) << c.what;
        EXPECT_EQ(asHelper.reason.empty(), asHelper.ok) << c.what;
    }
    // An empty expected path admits no one, even a peer whose exe path is empty.
    EXPECT_FALSE(HelperPolicy::checkCaller(peer(0, ""), "").ok); // no expected path known
}

// The program of a peer as /proc shows it. Its file is looked at only through a link that could
// be read, so the owner and mode never describe a file whose path is unknown.
TEST(HelperPolicy, FactsOfAProcessComeFromItsExeLink) {
    // factsOfProcess reads under proc.root(), the fake tree, instead of the real /proc.
    test::ProcFixture proc;
    // 1 + 4000 + 1 + 93 = 4095 bytes, and the whole target must come back unshortened. No such
    // file exists, so it carries no owner or mode.
    const std::string longPath = "/" + std::string(4000, 'p') + "/" + std::string(93, 'q');
    const struct {
        int32_t pid;
        std::optional<std::string> exe;
        std::optional<std::string> path;
        bool fileFacts;
    } cases[] = {
        {10, "/bin/sh", "/bin/sh", true},
        {11, "/no/such/program", "/no/such/program", false},
        {12, std::nullopt, std::nullopt, false},
        {13, longPath, longPath, false}, // the longest a link holds
    };
    // Owner and mode appear only when the linked file exists. A dangling target, a missing link
    // and the overlong path give the path, or nullopt, but no file facts.
    for (const auto& c : cases) {
        test::ProcFixture::Process process;
        process.pid = c.pid;
        process.exe = c.exe;
        proc.add(process);
        // The uid argument comes back unchanged as facts.uid.
        const auto facts = HelperPolicy::factsOfProcess(c.pid, 1000, proc.root());
        EXPECT_EQ(facts.pid, c.pid);
        EXPECT_EQ(facts.uid, 1000u);
        EXPECT_EQ(facts.exePath, c.path) << c.pid;
        EXPECT_EQ(facts.exeOwnerUid.has_value(), c.fileFacts) << c.pid;
        EXPECT_EQ(facts.exeMode.has_value(), c.fileFacts) << c.pid;
    }
    // The /bin/sh link points at the host's real file, so owner 0 and a regular-file mode are
    // expected from it.
    const auto sh = HelperPolicy::factsOfProcess(10, 1000, proc.root());
    EXPECT_EQ(sh.exeOwnerUid, 0u);
    EXPECT_TRUE(sh.exeMode && S_ISREG(*sh.exeMode));
}

// With a list, any listed path passes. Refusal reasons name the failed check, and an unknown
// program's reason lists both allowed paths joined by " or ".
TEST(HelperPolicy, EitherAppProgramMayCall) {
    const std::vector<std::string> apps = {"/usr/bin/Quorvel", "/usr/libexec/quorvel/quorvel-app"};
    struct Case {
        const char* what;
        HelperPolicy::PeerFacts facts;
        bool ok;
        const char* reasonHas;
    } cases[] = {
        {"Quorvel", peer(1000, apps[0]), true, ""},
        {"the window program", peer(1000, apps[1]), true, ""},
        {"the window program, writable by others", peer(1000, apps[1], 0, S_IFREG | 0777), false,
         "writable by others"},
        {"the window program, owned by a user", peer(1000, apps[1], 1000), false, "not owned"},
        {"another program", peer(1000, "/usr/bin/python3"), false,
         "not /usr/bin/Quorvel or /usr/libexec/quorvel/quorvel-app"},
        {"unreadable", peer(1000, std::nullopt), false, "cannot read"},
    };
    for (const auto& c : cases) {
        const auto verdict = HelperPolicy::checkCaller(c.facts, apps);
        EXPECT_EQ(verdict.ok, c.ok) << c.what << ": " << verdict.reason;
        // An empty reasonHas is found at position 0 of any string, so passing cases check only the
        // verdict.
        EXPECT_NE(verdict.reason.find(c.reasonHas), std::string::npos) << c.what;
    }
    // An empty list admits no program.
    EXPECT_FALSE(HelperPolicy::checkCaller(peer(1000, apps[0]), std::vector<std::string>{}).ok);
}

} // namespace
} // namespace quorvel
