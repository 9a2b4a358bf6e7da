#include "Core/Preferences.h"

#include "Core/Drive.h"
#include "Shared/Text.h"
#include "Shared/UniqueFd.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace quorvel;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

json readJson(const fs::path& path) {
    return json::parse(readText(path));
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

Preferences::Date at(int64_t seconds, int64_t micros = 0) {
    return Preferences::Date(std::chrono::seconds(seconds) + std::chrono::microseconds(micros));
}

Volume volume(const std::string& name) {
    Volume v;
    v.name = name;
    v.mountPath = "/media/" + name;
    return v;
}

struct PreferencesTest : ::testing::Test {
    test::TempDir home;
    fs::path folder = fs::path(home.path()) / "config" / "quorvel";
    fs::path file = folder / "settings.json";
    Preferences prefs{folder};
};

} // namespace

TEST_F(PreferencesTest, FreshStoreReadsTheDefaultsAndWritesNothing) {
    EXPECT_TRUE(prefs.hotKeyEnabled());
    EXPECT_THAT(prefs.skipInEjectAll(), IsEmpty());
    EXPECT_THAT(prefs.alwaysClose(), IsEmpty());
    EXPECT_THAT(prefs.spotlightOff(), IsEmpty());
    EXPECT_FALSE(prefs.onboardingDone());
    EXPECT_FALSE(prefs.welcomeShown());
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(PreferencesTest, ValuesAreStoredInTheirFormAndReadBack) {
    prefs.setHotKeyEnabled(false);
    prefs.setOnboardingDone(true);
    prefs.setWelcomeShown(true);
    prefs.setSkipInEjectAll({"b", "Zed", "a"});
    prefs.setAlwaysClose({"row2|Two", "row1|One"});
    prefs.setSpotlightOff({{"Photos", at(1714564800)}, {"Backup", at(1714564800, 250000)}});

    const json stored = readJson(file);
    EXPECT_EQ(stored["hotKeyEnabled"], false);
    EXPECT_EQ(stored["onboardingDone"], true);
    EXPECT_EQ(stored["welcomeShown"], true);
    EXPECT_EQ(stored["skipInEjectAll"], json({"Zed", "a", "b"}));
    EXPECT_EQ(stored["alwaysClose"], json({"row1|One", "row2|Two"}));
    EXPECT_EQ(stored["spotlightOffDrives"],
              json({{"Photos", "2024-05-01T12:00:00Z"}, {"Backup", "2024-05-01T12:00:00.25Z"}}));

    // A second instance over the same folder sees everything (nothing is cached).
    Preferences other(folder);
    EXPECT_FALSE(other.hotKeyEnabled());
    EXPECT_TRUE(other.onboardingDone());
    EXPECT_TRUE(other.welcomeShown());
    EXPECT_EQ(other.skipInEjectAll(), (std::set<std::string>{"a", "b", "Zed"}));
    EXPECT_EQ(other.alwaysClose(), (std::set<std::string>{"row1|One", "row2|Two"}));
    EXPECT_EQ(other.spotlightOff(),
              (std::map<std::string, Preferences::Date>{{"Photos", at(1714564800)},
                                                        {"Backup", at(1714564800, 250000)}}));

    // An empty set is stored as an empty array, not removed.
    prefs.setSkipInEjectAll({});
    EXPECT_EQ(readJson(file)["skipInEjectAll"], json::array());
}

TEST_F(PreferencesTest, InPlaceChangesKeepTheRest) {
    prefs.setSkipInEjectAll({"m"});
    prefs.modifySkipInEjectAll([](auto& s) { s.insert("c"); });
    prefs.modifyAlwaysClose([](auto& s) { s.insert("x|X"); });
    prefs.modifySpotlightOff([](auto& m) { m["Stick"] = at(0); });
    EXPECT_EQ(readJson(file)["skipInEjectAll"], json({"c", "m"}));
    EXPECT_EQ(prefs.alwaysClose(), (std::set<std::string>{"x|X"}));
    EXPECT_EQ(readJson(file)["spotlightOffDrives"], json({{"Stick", "1970-01-01T00:00:00Z"}}));
}

// Reads never move or rewrite the file, whatever it holds.
TEST_F(PreferencesTest, WrongShapesReadAsDefaults) {
    struct Case {
        const char* what;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"not JSON", "{ this is not json"},
        {"not an object", "[1, 2, 3]"},
        {"invalid UTF-8", "{\"skipInEjectAll\": [\"\xff\"]}"},
        {"wrong types",
         R"({"hotKeyEnabled": "no", "skipInEjectAll": ["a", 3], "alwaysClose": "x|y",
             "spotlightOffDrives": {"A": "2024-05-01T12:00:00Z", "B": "yesterday"},
             "onboardingDone": 1})"},
        {"dates not strings", R"({"spotlightOffDrives": {"A": 1714564800}})"},
        {"map not an object", R"({"spotlightOffDrives": ["A"]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(file, c.content);
        EXPECT_TRUE(prefs.hotKeyEnabled());
        EXPECT_THAT(prefs.skipInEjectAll(), IsEmpty());
        EXPECT_THAT(prefs.alwaysClose(), IsEmpty());
        EXPECT_THAT(prefs.spotlightOff(), IsEmpty());
        EXPECT_FALSE(prefs.onboardingDone());
        EXPECT_EQ(readText(file), c.content); // reading never rewrites the file
    }
}

// A file whose text is no settings is never written over: the first write moves it aside
// whole, says where, and starts from the defaults.
TEST_F(PreferencesTest, BrokenFileIsSetAsideBeforeAWriteAndReported) {
    struct Case {
        const char* what;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"trailing comma",
         R"({"hotKeyEnabled": false, "skipInEjectAll": ["a"], "alwaysClose": ["r|t"],})"},
        {"not an object", "[1, 2, 3]"},
        {"invalid UTF-8", "{\"skipInEjectAll\": [\"\xff\"]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        writeText(file, c.content);
        std::vector<Preferences::Store::Trouble> heard;
        prefs.store().setTroubleHandler([&](const auto& trouble) { heard.push_back(trouble); });

        EXPECT_TRUE(prefs.hotKeyEnabled()); // reads give the defaults and touch nothing
        EXPECT_TRUE(heard.empty());
        EXPECT_TRUE(prefs.setOnboardingDone(true));

        EXPECT_EQ(readJson(file), json({{"onboardingDone", true}}));
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].kind, Preferences::Store::Trouble::Kind::setAside);
        EXPECT_FALSE(heard[0].reason.empty());
        const fs::path aside = heard[0].aside;
        EXPECT_EQ(aside.parent_path(), folder);
        EXPECT_TRUE(aside.filename().string().starts_with("settings.json.bad-"));
        EXPECT_EQ(readText(aside), c.content);

        EXPECT_TRUE(prefs.setWelcomeShown(true)); // the sound file now is written as usual
        EXPECT_EQ(heard.size(), 1u);
        EXPECT_EQ(readJson(file), json({{"onboardingDone", true}, {"welcomeShown", true}}));
    }
}

TEST_F(PreferencesTest, StartCheckSetsABrokenFileAsideOnceAndKeepsEarlierCopies) {
    std::vector<fs::path> asides;
    prefs.store().setTroubleHandler([&](const auto& trouble) { asides.push_back(trouble.aside); });
    EXPECT_FALSE(prefs.store().setAsideIfBroken()); // missing: fine
    writeText(file, R"({"hotKeyEnabled": false})");
    EXPECT_FALSE(prefs.store().setAsideIfBroken()); // sound: left alone
    EXPECT_EQ(readText(file), R"({"hotKeyEnabled": false})");
    EXPECT_TRUE(asides.empty());

    // Two broken files within the same second: the second copy does not replace the first.
    for (const std::string content : {"{,", "{;"}) {
        writeText(file, content);
        const auto aside = prefs.store().setAsideIfBroken();
        ASSERT_TRUE(aside);
        EXPECT_EQ(readText(*aside), content);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(prefs.store().setAsideIfBroken());
    }
    ASSERT_EQ(asides.size(), 2u);
    EXPECT_NE(asides[0], asides[1]);
    EXPECT_EQ(readText(asides[0]), "{,");
    EXPECT_TRUE(prefs.hotKeyEnabled());
}

// The store's calls, with a fault put in while `fail` holds: the open or the read answers the
// errno, or the rename refuses RENAME_NOREPLACE as some network file systems do.
struct Faults {
    std::atomic<bool> fail{true};
    int openError = 0, readError = 0, renameError = 0;

    Preferences::Store::FileCalls calls() {
        Preferences::Store::FileCalls c;
        c.open = [this](const char* path, int flags) {
            if (fail && openError) {
                errno = openError;
                return -1;
            }
            return ::open(path, flags);
        };
        c.read = [this](int fd, void* buffer, size_t size) -> ssize_t {
            if (fail && readError) {
                errno = readError;
                return -1;
            }
            return ::read(fd, buffer, size);
        };
        c.renameNoReplace = [this](const char* from, const char* to) {
            if (fail && renameError) {
                errno = renameError;
                return -1;
            }
            return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
        };
        return c;
    }
};

// An open or read that fails says nothing of the text: the file may be sound. The user hears of
// it once, reads give the defaults, and nothing writes over or moves the file; once it can be
// read again, the settings are there as they were.
TEST_F(PreferencesTest, FileThatCannotBeReadForNowIsLeftAsItIs) {
    struct Case {
        const char* what;
        int openError, readError;
        const char* reason;
    } const cases[] = {
        {"no permission", EACCES, 0, "Permission denied"},
        {"no descriptor left", EMFILE, 0, "Too many open files"},
        {"I/O error", 0, EIO, "Input/output error"},
    };
    const std::string stored = R"({"hotKeyEnabled": false, "alwaysClose": ["r|t"]})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        writeText(file, stored);
        Faults faults;
        faults.openError = c.openError;
        faults.readError = c.readError;
        Preferences faulty(std::make_shared<Preferences::Store>(file, faults.calls()));
        EXPECT_TRUE(faulty.hotKeyEnabled()); // before anyone listens
        std::vector<Preferences::Store::Trouble> heard;
        faulty.store().setTroubleHandler([&](const auto& trouble) { heard.push_back(trouble); });

        EXPECT_FALSE(faulty.store().setAsideIfBroken());
        EXPECT_TRUE(faulty.hotKeyEnabled());
        EXPECT_THAT(faulty.alwaysClose(), IsEmpty());
        EXPECT_FALSE(faulty.setOnboardingDone(true));
        EXPECT_FALSE(faulty.modifyAlwaysClose([](auto& rules) { rules.insert("x|y"); }));
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].kind, Preferences::Store::Trouble::Kind::unreadable);
        EXPECT_EQ(heard[0].reason, c.reason);
        EXPECT_EQ(readText(file), stored);
        EXPECT_THAT(test::namesIn(folder), ElementsAre("settings.json", "settings.json.lock"));

        faults.fail = false;
        EXPECT_FALSE(faulty.hotKeyEnabled());
        EXPECT_TRUE(faulty.setOnboardingDone(true));
        EXPECT_EQ(
            readJson(file),
            json({{"hotKeyEnabled", false}, {"alwaysClose", {"r|t"}}, {"onboardingDone", true}}));
        EXPECT_EQ(heard.size(), 1u);
    }
}

// For real: a file only its owner may read, read by another user, and a folder where the file
// belongs. Neither is moved, and a change is not saved over it.
TEST_F(PreferencesTest, FileNoOneMayReadIsLeftAsItIs) {
    writeText(file, R"({"hotKeyEnabled": false})");
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    const bool root = ::geteuid() == 0;
    // The other user may make the lock and the temporary file there, as in their own home.
    if (root) {
        for (const auto& path : {fs::path(home.path()), folder.parent_path(), folder})
            ASSERT_EQ(::chown(path.c_str(), test::otherUid(), test::otherUid()), 0);
    }
    const auto asAnotherUser = [&] {
        if (root && !test::becomeUser(test::otherUid(), test::otherUid()))
            ::_exit(2);
        Preferences other(folder);
        std::vector<Preferences::Store::Trouble> heard;
        other.store().setTroubleHandler([&](const auto& trouble) { heard.push_back(trouble); });
        const bool kept = !other.store().setAsideIfBroken() && other.hotKeyEnabled() &&
                          !other.setOnboardingDone(true) && heard.size() == 1 &&
                          heard[0].kind == Preferences::Store::Trouble::Kind::unreadable &&
                          heard[0].reason == "Permission denied";
        ::_exit(kept ? 0 : 1);
    };
    EXPECT_EXIT(asAnotherUser(), ::testing::ExitedWithCode(0), "");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(readJson(file), json({{"hotKeyEnabled", false}}));
    EXPECT_THAT(test::namesIn(folder), ElementsAre("settings.json", "settings.json.lock"));

    fs::remove(file);
    fs::create_directories(file / "inside");
    std::vector<Preferences::Store::Trouble> heard;
    prefs.store().setTroubleHandler([&](const auto& trouble) { heard.push_back(trouble); });
    EXPECT_TRUE(prefs.hotKeyEnabled());
    EXPECT_FALSE(prefs.setHotKeyEnabled(false));
    EXPECT_FALSE(prefs.store().setAsideIfBroken());
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].reason, "Is a directory");
    EXPECT_TRUE(fs::is_directory(file / "inside"));
    EXPECT_THAT(test::namesIn(folder), ElementsAre("settings.json", "settings.json.lock"));
}

// A file system that refuses RENAME_NOREPLACE: a broken file is still set aside, by a plain
// rename under the lock that replaces no earlier copy, and the writes after it go through.
TEST_F(PreferencesTest, BrokenFileIsSetAsideWhereNoReplaceIsRefused) {
    Faults faults;
    faults.renameError = EINVAL;
    Preferences refusing(std::make_shared<Preferences::Store>(file, faults.calls()));
    std::vector<fs::path> asides;
    refusing.store().setTroubleHandler([&](const auto& trouble) {
        EXPECT_EQ(trouble.kind, Preferences::Store::Trouble::Kind::setAside);
        asides.push_back(trouble.aside);
    });
    writeText(file, "{,");
    EXPECT_TRUE(refusing.setOnboardingDone(true));
    EXPECT_EQ(readJson(file), json({{"onboardingDone", true}}));
    writeText(file, "{;"); // most likely within the same second as the first
    EXPECT_TRUE(refusing.store().setAsideIfBroken());
    EXPECT_TRUE(refusing.setHotKeyEnabled(false));
    ASSERT_EQ(asides.size(), 2u);
    EXPECT_NE(asides[0], asides[1]);
    EXPECT_EQ(readText(asides[0]), "{,");
    EXPECT_EQ(readText(asides[1]), "{;");
    EXPECT_EQ(readJson(file), json({{"hotKeyEnabled", false}}));
}

TEST_F(PreferencesTest, FailedWriteIsReturnedAndReported) {
    // A plain file where the settings folder belongs: nothing can be locked or written there.
    writeText(folder.parent_path() / "blocker", "x");
    Preferences blocked(folder.parent_path() / "blocker");
    std::vector<Preferences::Store::Trouble> heard;
    blocked.store().setTroubleHandler([&](const auto& trouble) { heard.push_back(trouble); });
    EXPECT_FALSE(blocked.setHotKeyEnabled(false));
    EXPECT_FALSE(blocked.modifyAlwaysClose([](auto& rules) { rules.insert("r|t"); }));
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].kind, Preferences::Store::Trouble::Kind::writeFailed);
    EXPECT_NE(heard[0].reason.find("Not a directory"), std::string::npos) << heard[0].reason;
    EXPECT_EQ(readText(folder.parent_path() / "blocker"), "x");
}

TEST_F(PreferencesTest, WritingOneKeyKeepsOtherKeysAsTheyAre) {
    writeText(file, R"({"hotKeyEnabled": "no", "welcomeShown": true, "alwaysClose": ["r|t"]})");
    prefs.setOnboardingDone(true);
    const json stored = readJson(file);
    EXPECT_EQ(stored["hotKeyEnabled"], "no"); // wrongly typed, kept, still read as the default
    EXPECT_EQ(stored["welcomeShown"], true);  // a key of another part of the program
    EXPECT_EQ(stored["alwaysClose"], json({"r|t"}));
    EXPECT_TRUE(prefs.hotKeyEnabled());
    EXPECT_EQ(prefs.store().boolValue("welcomeShown"), true);
}

TEST_F(PreferencesTest, WritesLeaveNoTemporaryFiles) {
    for (int i = 0; i < 5; ++i)
        prefs.setHotKeyEnabled(i % 2 == 0);
    // The lock file that other processes share stays; no temporary copy does.
    EXPECT_THAT(test::namesIn(folder), ElementsAre("settings.json", "settings.json.lock"));
}

TEST_F(PreferencesTest, ConcurrentInPlaceChangesAreNotLost) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                prefs.modifyAlwaysClose(
                    [&](auto& s) { s.insert(std::to_string(t) + "|" + std::to_string(i)); });
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(prefs.alwaysClose().size(), 40u);
}

// Two processes (the app and a second window, or the command line) each add 200 rules at the
// same time through their own Preferences: every one of the 400 is kept.
TEST_F(PreferencesTest, ChangesFromTwoProcessesAtOnceAreNotLost) {
    constexpr int perProcess = 200;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    UniqueFd waitEnd(go[0]), startEnd(go[1]);
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            startEnd.reset();
            char start;
            (void)!::read(waitEnd.get(), &start, 1); // both begin together
            Preferences own(folder);
            for (int i = 0; i < perProcess; ++i)
                own.modifyAlwaysClose([&](auto& rules) {
                    rules.insert(std::to_string(p) + "|" + std::to_string(i));
                });
            ::_exit(0);
        }
        children.push_back(child);
    }
    waitEnd.reset();
    startEnd.reset(); // end of file starts both
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(prefs.alwaysClose().size(), 2u * perProcess);
}

// Programs start from other threads while settings are written (lsof, systemctl, pkexec): no
// descriptor the store opens may pass into them. A look from inside a change sees the lock; a
// look from another thread meanwhile catches the temporary file and the folder.
TEST_F(PreferencesTest, DescriptorsTheStoreOpensAreClosedOnExec) {
    std::atomic<int> seen{0}, inherited{0};
    const auto look = [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
            const auto fd = parseWhole<int>(entry.path().filename().string());
            std::error_code linkError;
            const auto target = fs::read_symlink(entry.path(), linkError);
            if (!fd || linkError || !target.string().starts_with(folder.string()))
                continue;
            const int flags = ::fcntl(*fd, F_GETFD);
            if (flags < 0)
                continue; // closed in the meantime
            ++seen;
            if (!(flags & FD_CLOEXEC))
                ++inherited;
        }
    };
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
        while (!stop)
            look();
    });
    for (int i = 0; i < 50; ++i) {
        prefs.setHotKeyEnabled(i % 2 == 0);
        prefs.modifyAlwaysClose([&](auto&) { look(); });
    }
    stop = true;
    watcher.join();
    EXPECT_GT(seen, 0);
    EXPECT_EQ(inherited, 0);
}

TEST_F(PreferencesTest, DriveIsSkippedWhenAnyVolumeIsListed) {
    const Drive three("sdb", {volume("One"), volume("Two"), volume("Three")});
    EXPECT_FALSE(prefs.isSkippedInEjectAll(three));
    prefs.setSkipInEjectAll({"Two"});
    EXPECT_TRUE(prefs.isSkippedInEjectAll(three));
    EXPECT_FALSE(prefs.isSkippedInEjectAll(Drive("sdc", {volume("Four")})));
}

TEST(PreferencesRuleTitleTest, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"|", "|"},         {"x|", "x"},  {"|y", "y"},
        {"x|y|z", "y|z"},   {"", ""},     {"row|Title", "Title"},
        {"||", "||"},       {"||y", "y"}, {"x||y", "|y"},
        {"plain", "plain"},
    };
    for (const auto& [rule, title] : cases)
        EXPECT_EQ(Preferences::ruleTitle(rule), title) << rule;
}

TEST(PreferencesDateTest, ParsesIsoTextsAndRejectsOthers) {
    EXPECT_EQ(Preferences::parseDate("2024-05-01T12:00:00Z"), at(1714564800));
    EXPECT_EQ(Preferences::parseDate("2024-05-01T14:00:00+02:00"), at(1714564800));
    EXPECT_EQ(Preferences::parseDate("2024-05-01T12:00:00.5Z"), at(1714564800, 500000));
    EXPECT_EQ(Preferences::formatDate(at(1714564800, 123456)), "2024-05-01T12:00:00.123456Z");
    EXPECT_EQ(Preferences::formatDate(at(-1)), "1969-12-31T23:59:59Z");
    for (const char* bad :
         {"", "2024-05-01", "2024-05-01T12:00:00", "2024-13-01T12:00:00Z", "2024-02-30T12:00:00Z",
          "2024-05-01T12:00:00Zjunk", "yesterday", "2024-05-01T12:00:00.Z"})
        EXPECT_EQ(Preferences::parseDate(bad), std::nullopt) << bad;
}

TEST(PreferencesFolderTest, FollowsXdgConfigHomeElseHome) {
    test::ScopedEnv home("HOME", "/home/someone");
    test::ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/cfg");
    EXPECT_EQ(Preferences::defaultFolder(), fs::path("/tmp/cfg/quorvel"));
    ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1); // not absolute: ignored
    EXPECT_EQ(Preferences::defaultFolder(), fs::path("/home/someone/.config/quorvel"));
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(Preferences::defaultFolder(), fs::path("/home/someone/.config/quorvel"));
}
