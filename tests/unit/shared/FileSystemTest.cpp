#include "Shared/FileSystem.h"

#include "Shared/ProcessFacts.h"
#include "Shared/Text.h"
#include "Shared/UniqueFd.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Targets of every length a link can hold, read whole by path and by folder descriptor alike.
TEST(ReadLink, ReadsTheWholeTarget) {
    test::TempDir dir;
    const std::string targets[] = {
        "x",
        "../relative/target",
        std::string(255, 'a'),
        std::string(256, 'b'),
        std::string(4095, 'c'), // the longest a link may be
        "a name with blanks\nand a line break",
    };
    const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    int n = 0;
    for (const auto& target : targets) {
        const std::string name = "link" + std::to_string(n++);
        ASSERT_EQ(::symlink(target.c_str(), (dir.path() + "/" + name).c_str()), 0) << name;
        const auto byPath = readLink(dir.path() + "/" + name);
        ASSERT_TRUE(byPath) << name << ": " << byPath.error.message();
        EXPECT_EQ(byPath.path, target);
        const auto inFolder = readLinkAt(folder.get(), name.c_str());
        ASSERT_TRUE(inFolder) << name << ": " << inFolder.error.message();
        EXPECT_EQ(inFolder.path, target);
    }
}

// What readlink said is kept: the callers tell a missing link from one they may not read.
TEST(ReadLink, GivesTheErrnoWhenThereIsNoLink) {
    test::TempDir dir;
    ASSERT_TRUE(appendToFile(dir.path() + "/file", "text"));
    const std::pair<std::string, std::errc> cases[] = {
        {dir.path() + "/missing", std::errc::no_such_file_or_directory},
        {dir.path() + "/file", std::errc::invalid_argument},
        {dir.path() + "/file/below", std::errc::not_a_directory},
    };
    for (const auto& [path, expected] : cases) {
        const auto link = readLink(path);
        EXPECT_FALSE(link) << path;
        EXPECT_EQ(link.error, expected) << path << ": " << link.error.message();
        EXPECT_EQ(link.path, "") << path;
        EXPECT_EQ(readLinkAt(AT_FDCWD, path.c_str()).error, expected) << path;
    }
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The file ends up with the new content and the mode the caller asked for, whatever the umask
// and the old file's mode; nothing else is left in the folder.
TEST(ReplaceFile, WritesTheNewContentWithTheCallersMode) {
    test::TempDir dir;
    const std::string file = dir.path() + "/settings.json";
    const mode_t oldMask = ::umask(077);
    const struct {
        std::string bytes;
        mode_t mode;
    } writes[] = {{"{\"first\": 1}\n", 0644}, {"", 0600}, {std::string(100'000, 'x'), 0644}};
    for (const auto& write : writes) {
        EXPECT_FALSE(replaceFile(file, write.bytes, write.mode));
        EXPECT_EQ(readFile(file), write.bytes);
        EXPECT_EQ(modeOf(file), write.mode);
        EXPECT_EQ(test::namesIn(dir.path()), std::vector<std::string>{"settings.json"});
    }
    ::umask(oldMask);
}

// A write that cannot be done says why and leaves the folder as it was.
TEST(ReplaceFile, FailsWithoutLeavingATemporaryFile) {
    test::TempDir dir;
    fs::create_directory(dir.path() + "/folder");
    ASSERT_TRUE(appendToFile(dir.path() + "/folder/inside", "keep"));
    const std::pair<std::string, std::errc> cases[] = {
        {dir.path() + "/missing/file", std::errc::no_such_file_or_directory},
        {dir.path() + "/folder", std::errc::is_a_directory},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(replaceFile(path, "text", 0644), expected) << path;
        EXPECT_EQ(test::namesIn(dir.path()), std::vector<std::string>{"folder"}) << path;
    }
    EXPECT_EQ(readFile(dir.path() + "/folder/inside"), "keep");
}

// A file of /proc is read whole, also a file of many records that the kernel gives a page at a
// time (the maps of a process with more mappings than a page lists); a file of one record read in
// one go is the same text as one read to its end, also when it is longer than one read's buffer
// (a long command line) or exactly as long.
TEST(ReadProcessFile, GivesTheWholeText) {
    test::TempDir dir;
    for (const size_t size :
         {size_t(0), size_t(10), size_t(8191), size_t(8192), size_t(8193), size_t(100'000)}) {
        const std::string file = dir.path() + "/f" + std::to_string(size);
        ASSERT_FALSE(replaceFile(file, std::string(size, 'x'), 0644));
        EXPECT_EQ(readProcessFile(file), std::string(size, 'x')) << size;
        EXPECT_EQ(readProcessRecord(file), std::string(size, 'x')) << size;
    }
    for (const char* file : {"/proc/self/stat", "/proc/self/status", "/proc/self/cmdline"})
        EXPECT_EQ(readProcessRecord(file).value_or("").substr(0, 5),
                  readFile(file).value_or("").substr(0, 5))
            << file;
    EXPECT_EQ(readProcessFile(dir.path() + "/missing"), std::nullopt);

    // 300 mappings of their own: pages that alternate between two protections.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE)), pages = 600;
    void* area = ::mmap(nullptr, page * pages, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    for (size_t i = 0; i < pages; i += 2)
        ::mprotect(static_cast<char*>(area) + i * page, page, PROT_READ | PROT_WRITE);
    char last[32];
    std::snprintf(last, sizeof last, "\n%lx-",
                  reinterpret_cast<unsigned long>(static_cast<char*>(area) + (pages - 1) * page));
    const std::string maps = readProcessFile("/proc/self/maps").value_or("");
    ::munmap(area, page * pages);
    EXPECT_GT(maps.size(), 3 * page);
    EXPECT_NE(maps.find(last), std::string::npos) << "the last mapping is missing";
}

// The two rules differ only at the folder itself; both compare whole components.
TEST(IsBelow, StrictlyAndAtOrBelowCompareWholeComponents) {
    const struct {
        const char* path;
        const char* folder;
        bool strictly;
        bool atOrBelow;
    } cases[] = {
        {"/media/u/Stick/a", "/media/u/Stick", true, true},
        {"/media/u/Stick/a/b", "/media/u/Stick", true, true},
        {"/media/u/Stick/a", "/media/u/Stick/", true, true},
        {"/media/u/Stick/a/", "/media/u/Stick", true, true},
        {"/media/u/Stick", "/media/u/Stick", false, true}, // the folder itself
        {"/media/u/Stick/", "/media/u/Stick", false, true},
        {"/media/u/Stick", "/media/u/Stick/", false, true},
        {"/media/u/Stick2", "/media/u/Stick", false, false}, // a longer name is another folder
        {"/media/ab", "/media/a", false, false},
        {"/media/ab", "/media/a/", false, false},
        {"/media/ab/c", "/media/a", false, false},
        {"/media/u/Stick 2/a", "/media/u/Stick", false, false},
        {"/media/u", "/media/u/Stick", false, false},
        {"/media/u/Stick", "/", true, true}, // every other absolute path is below the root
        {"/", "/", false, true},
        {"media/u/Stick", "/", false, false},
        {"media/u/Stick", "media/u", true, true},
        {"/media/u/Stick", "", false, false},
        {"", "", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isStrictlyBelow(c.path, c.folder), c.strictly)
            << c.path << " strictly below " << c.folder;
        EXPECT_EQ(isAtOrBelow(c.path, c.folder), c.atOrBelow)
            << c.path << " at or below " << c.folder;
    }
}

// The kernel's own word on a mount's root: a folder below one, or a path that is not there, is
// none.
TEST(IsMountRoot, AsTheKernelSaysIt) {
    EXPECT_TRUE(isMountRoot("/"));
    EXPECT_TRUE(isMountRoot("/proc"));
    EXPECT_TRUE(isMountRoot("/proc/"));
    EXPECT_FALSE(isMountRoot("/proc/self"));
    EXPECT_FALSE(isMountRoot("/proc/sys/kernel"));
    EXPECT_FALSE(isMountRoot("/nonexistent/quorvel-x"));
    EXPECT_FALSE(isMountRoot(""));
}

// The kernel's record of who is at the other end of a socket; nothing for what is no socket.
TEST(SocketPeer, IsTheProcessAtTheOtherEnd) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const UniqueFd one(ends[0]), other(ends[1]);
    const auto peer = ProcessFacts::socketPeer(one.get());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_EQ(peer->gid, ::getegid());

    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const UniqueFd in(pipeEnds[0]), out(pipeEnds[1]);
    EXPECT_FALSE(ProcessFacts::socketPeer(in.get()));
}

} // namespace
} // namespace quorvel
