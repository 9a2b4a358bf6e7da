#include "Shared/ProcessFolder.h"

#include "Shared/ProcessFacts.h"
#include "tests/support/ProcFixture.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::ProcFixture;

// The list holds the numbered folders alone, and a folder opened once reads what one reached
// through the list or by its path reads.
TEST(ProcessFolder, ListsProcessesAndReadsTheirFilesOpenedOrByPath) {
    ProcFixture proc;
    proc.add({.pid = 42, .comm = "cat", .ppid = 7, .exe = "/usr/bin/cat", .fds = {"/dev/null"}});
    proc.add({.pid = 300, .comm = "sh"});
    proc.add({.pid = 9, .comm = "skipped"});
    proc.write("sys/kernel/x", "");
    proc.write("0/comm", "not a process\n");
    fs::create_directory_symlink(proc.root() + "/42", proc.root() + "/self");

    std::vector<int32_t> pids;
    std::vector<std::string> names;
    ProcessList list(proc.root());
    ASSERT_TRUE(list);
    list.forEach(
        [&](const ProcessFolder& process) {
            pids.push_back(process.pid());
            names.push_back(ProcessFacts::name(process).value_or("?"));
            return true;
        },
        9);
    std::sort(pids.begin(), pids.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(pids, (std::vector<int32_t>{42, 300}));
    EXPECT_EQ(names, (std::vector<std::string>{"cat", "sh"}));

    const auto opened = ProcessFolder::open(proc.root(), 42);
    ASSERT_TRUE(opened);
    EXPECT_GE(opened->fd(), 0);
    const auto named = ProcessFolder::named(proc.root(), 42);
    EXPECT_LT(named.fd(), 0);
    const auto within = ProcessFolder::within(list.fd(), 42);
    EXPECT_LT(within.fd(), 0);
    for (const ProcessFolder* process : {&*opened, &named, &within}) {
        EXPECT_EQ(process->pid(), 42);
        EXPECT_EQ(process->read("comm"), "cat\n");
        EXPECT_EQ(process->readRecord("comm"), "cat\n");
        EXPECT_EQ(process->link("exe").path, "/usr/bin/cat");
        EXPECT_EQ(ProcessFacts::readStat(*process)->ppid, 7);
        struct statx info {};
        EXPECT_TRUE(process->stat("fd/0", info)); // the link followed
        EXPECT_EQ(info.stx_mode & S_IFMT, S_IFCHR);
        EXPECT_TRUE(process->stat("fd/0", info, AT_SYMLINK_NOFOLLOW));
        EXPECT_EQ(info.stx_mode & S_IFMT, S_IFLNK);
        std::vector<std::string> fds;
        EXPECT_TRUE(process->forEachIn("fd", [&](int dir, const char* fd) {
            EXPECT_GE(dir, 0);
            fds.emplace_back(fd);
            return true;
        }));
        EXPECT_EQ(fds, (std::vector<std::string>{"0"}));
        EXPECT_FALSE(process->forEachIn("task", [](int, const char*) { return true; }));
        EXPECT_EQ(errno, ENOENT);
    }

    // A process that is not there: none to open, and nothing to read by its path.
    EXPECT_FALSE(ProcessFolder::open(proc.root(), 77));
    EXPECT_FALSE(ProcessFolder::open(proc.root(), -1));
    EXPECT_FALSE(ProcessFolder::named(proc.root(), 77).read("comm"));
    EXPECT_FALSE(ProcessFolder::named(proc.root(), 77).link("exe"));
    EXPECT_FALSE(ProcessList(proc.root() + "/missing"));
}

// The walk stops when asked to.
TEST(ProcessFolder, TheWalkEndsWhenTheCallerSaysSo) {
    ProcFixture proc;
    for (int32_t pid = 1; pid <= 5; ++pid)
        proc.add({.pid = pid});
    int seen = 0;
    ProcessList(proc.root()).forEach([&](const ProcessFolder&) { return ++seen < 2; });
    EXPECT_EQ(seen, 2);
}

// The kernel hands out a memory map a page of lines at a time: a file mapped far down the list
// is still read.
TEST(ProcessFolder, ListsAreReadToTheirEnd) {
    test::TempDir dir;
    const std::string file = dir.path() + "/mapped";
    std::ofstream(file) << std::string(4096, 'x');
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::vector<void*> maps;
    for (int i = 0; i < 200; ++i) // each its own line: a page mapped at offset 0 each time
        if (void* at = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd.get(), 0); at != MAP_FAILED)
            maps.push_back(at);
    const auto count = [&](const std::optional<std::string>& text) {
        size_t n = 0;
        for (size_t at = 0; text && (at = text->find(file, at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    const auto text = ProcessFolder::open("/proc", ::getpid())->read("maps");
    EXPECT_EQ(count(text), maps.size());
    EXPECT_GT(text.value_or("").size(), 8192u);
    for (void* at : maps)
        ::munmap(at, 4096);
}

} // namespace
} // namespace quorvel
