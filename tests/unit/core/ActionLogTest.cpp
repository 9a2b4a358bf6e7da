#include "Core/ActionLog.h"

#include "Shared/Text.h"
#include "Shared/UniqueFd.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace quorvel;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

const char* stamped(const char* text) {
    static thread_local std::string pattern;
    pattern = std::string("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z  ") + text;
    return pattern.c_str();
}

} // namespace

TEST(ActionLogTest, FirstWriteCreatesTheFolderAndTheFile) {
    test::TempDir home;
    const fs::path file = fs::path(home.path()) / "state" / "quorvel" / "actions.log";
    ActionLog log(file);
    log.write("term less pid 20 [less]");
    log.flush();
    EXPECT_THAT(lines(file), ElementsAre(MatchesRegex(stamped("term less pid 20 \\[less\\]"))));
}

TEST(ActionLogTest, LinesKeepSubmissionOrderAndAppend) {
    test::TempDir home;
    const fs::path file = fs::path(home.path()) / "actions.log";
    {
        ActionLog log(file);
        for (int i = 0; i < 50; ++i)
            log.write("line " + std::to_string(i));
    } // the destructor writes what is still queued
    ActionLog again(file);
    again.write("line 50");
    again.flush();
    const auto all = lines(file);
    ASSERT_EQ(all.size(), 51u);
    for (int i = 0; i < 51; ++i)
        EXPECT_THAT(all[i], MatchesRegex(stamped(("line " + std::to_string(i)).c_str())));
}

// Names and paths are escaped as on the command line and in the helper's log: a process named
// with a line break and a time stamp forges no line, and a name holding a backslash and "n" is
// told apart from one holding a line break.
TEST(ActionLogTest, EveryEntryIsOneLineThatShowsItsNamesAsTheyAre) {
    test::TempDir home;
    const fs::path file = fs::path(home.path()) / "actions.log";
    ActionLog log(file);
    log.write("term evil\n2025-01-01T00:00:00Z  ejected /media/X pid 7");
    log.write("term back\\nslash pid 8");
    log.write("indexing off /media/a\u2028b\U000E0041 via helper \u2192 ok");
    log.flush();
    const auto all = lines(file);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].substr(22), "term evil\\n2025-01-01T00:00:00Z  ejected /media/X pid 7");
    EXPECT_EQ(all[1].substr(22), "term back\\\\nslash pid 8");
    EXPECT_EQ(all[2].substr(22), "indexing off /media/a\\u2028b\\U000e0041 via helper \u2192 ok");
}

// The stamp is taken when the line is submitted, not when the writer gets to it: the writer is
// held on a FIFO (its open waits for a reader) until both lines are queued a second apart.
TEST(ActionLogTest, EachLineKeepsTheStampOfItsSubmission) {
    test::TempDir home;
    const fs::path file = fs::path(home.path()) / "actions.log";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    ActionLog log(file);
    log.write("first");
    const auto firstSecond = logTimestamp(std::chrono::system_clock::now());
    while (logTimestamp(std::chrono::system_clock::now()) == firstSecond)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log.write("second");

    // The reader stays open until the log is flushed, so every open of the writer finds it.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_GE(fd.get(), 0);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::count(text.begin(), text.end(), '\n') < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        char buffer[256];
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    log.flush();
    fd.reset();

    const auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos) << text;
    const std::string first = text.substr(0, nl), second = text.substr(nl + 1);
    EXPECT_THAT(first, MatchesRegex(stamped("first")));
    EXPECT_THAT(second, MatchesRegex(stamped("second\n")));
    EXPECT_LT(first.substr(0, 20), second.substr(0, 20));
}

TEST(ActionLogTest, UnwritableLocationIsSilentlyLost) {
    test::TempDir home;
    const fs::path blocker = fs::path(home.path()) / "file";
    std::ofstream(blocker) << "x";
    ActionLog log(blocker / "quorvel" / "actions.log");
    log.write("lost");
    log.flush();
    EXPECT_FALSE(fs::exists(blocker / "quorvel"));
}

TEST(ActionLogTest, TimestampIsUtcWithoutFractions) {
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1714564800) +
                                                            std::chrono::milliseconds(999));
    EXPECT_EQ(logTimestamp(when), "2024-05-01T12:00:00Z");
}

TEST(ActionLogTest, DefaultPathFollowsXdgStateHomeElseHome) {
    test::ScopedEnv home("HOME", "/home/someone");
    test::ScopedEnv xdg("XDG_STATE_HOME", "/tmp/st");
    EXPECT_EQ(ActionLog::defaultPath(), fs::path("/tmp/st/quorvel/actions.log"));
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(ActionLog::defaultPath(), fs::path("/home/someone/.local/state/quorvel/actions.log"));
}
