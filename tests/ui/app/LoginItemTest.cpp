/*
 * Tests the XDG autostart entry that LoginItem manages. Each test points XDG_CONFIG_HOME, or HOME,
 * at a temporary folder through ScopedEnv, so the real user's configuration is never touched. The
 * tests check the entry path, switching on and off, how a Hidden key turns an entry off, quoting
 * in the Exec line, and failures in a folder that cannot be written. Those failures must report
 * the system's error text and leave no file changed or added. ReadOnlyFolder makes such a folder
 * by a read-only mount when running as root, and by permission bits otherwise.
 */
#include "App/Desktop/LoginItem.h"

#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace quorvel {
namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is written and closed within this statement, so the file is complete before
// the next read.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

TEST(LoginItem, SetOnAndOffRoundTripsTheAutostartEntry) {
    test::TempDir config;
    test::ScopedEnv env("XDG_CONFIG_HOME", config.path());
    const fs::path entry = fs::path(config.path()) / "autostart" / "quorvel.desktop";
    EXPECT_EQ(LoginItem::entryPath(), entry);
    EXPECT_FALSE(LoginItem::isEnabled());

    EXPECT_EQ(LoginItem::set(true, "/usr/bin/Quorvel"), std::nullopt);
    EXPECT_TRUE(LoginItem::isEnabled());
    const std::string text = readFile(entry);
    // An rfind starting at position 0 can only match at the very start, so this checks that the
    // text begins with the group header.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nExec=/usr/bin/Quorvel\n"), std::string::npos);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);

    EXPECT_EQ(LoginItem::set(false), std::nullopt);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(LoginItem::isEnabled());
    // Switching off when there is no entry must also succeed.
    EXPECT_EQ(LoginItem::set(false), std::nullopt) << "off when already off";

    // The default program is this running executable.
    EXPECT_EQ(LoginItem::set(true), std::nullopt);
    // /proc/self/exe links to the running test binary, so this checks the path that set(true) uses
    // when given no program.
    EXPECT_NE(readFile(entry).find("Exec=" + fs::read_symlink("/proc/self/exe").string()),
              std::string::npos);
}

TEST(LoginItem, HiddenEntryCountsAsOffAndSettingOnReplacesIt) {
    test::TempDir config;
    test::ScopedEnv env("XDG_CONFIG_HOME", config.path());
    // writeFile creates no folders, so the autostart folder is made here first.
    fs::create_directories(LoginItem::entryPath().parent_path());
    // Hidden counts only inside the Desktop Entry group. Spaces around '=' are allowed,
    // Hidden=false keeps the entry on, and a Hidden key under another group is ignored.
    const struct {
        const char* text;
        bool enabled;
    } cases[] = {
        {"[Desktop Entry]\nExec=Quorvel\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=Quorvel\nHidden = true\n", false},
        {"[Desktop Entry]\nExec=Quorvel\nHidden=false\n", true},
        {"[Desktop Entry]\nExec=Quorvel\n[Other Group]\nHidden=true\n", true},
    };
    for (const auto& c : cases) {
        writeFile(LoginItem::entryPath(), c.text);
        EXPECT_EQ(LoginItem::isEnabled(), c.enabled) << c.text;
    }
    // The tests start from a hidden entry, which set(true) must replace so that it reads as on.
    writeFile(LoginItem::entryPath(), cases[0].text);
    EXPECT_EQ(LoginItem::set(true, "/usr/bin/Quorvel"), std::nullopt);
    EXPECT_TRUE(LoginItem::isEnabled());
}

TEST(LoginItem, UnsetOrRelativeConfigHomeFallsBackToHome) {
    test::TempDir home;
    test::ScopedEnv homeEnv("HOME", home.path());
    // An unset variable and a relative path must both fall back to $HOME/.config.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("relative/dir")}) {
        test::ScopedEnv env("XDG_CONFIG_HOME", value);
        EXPECT_EQ(LoginItem::entryPath(),
                  fs::path(home.path()) / ".config" / "autostart" / "quorvel.desktop");
    }
}

TEST(LoginItem, ExecLineQuotesThePathAsDesktopEntriesRequire) {
    const struct {
        const char* program;
        const char* exec;
    } cases[] = {
        {"/usr/bin/Quorvel", "Exec=/usr/bin/Quorvel\n"},
        {"/opt/My Apps/Quorvel", "Exec=\"/opt/My Apps/Quorvel\"\n"},
        {"/opt/100%/Quorvel", "Exec=/opt/100%%/Quorvel\n"},
        {"/opt/a\"b$c/Quorvel", "Exec=\"/opt/a\\\\\"b\\\\$c/Quorvel\"\n"},
    };
    // A path with a space is wrapped in double quotes. A '%' is doubled even without quotes. A
    // quote or '$' gets a backslash that is itself doubled, so the expected text reads
    // Exec="/opt/a\\"b\\$c/Quorvel".
    for (const auto& c : cases)
        EXPECT_NE(LoginItem::entryText(c.program).find(c.exec), std::string::npos)
            << c.program << "\n"
            << LoginItem::entryText(c.program);
}

// A folder that cannot be written: a read-only mount as root (root ignores permission bits),
// the permission bits otherwise.
class ReadOnlyFolder {
public:
    // As root, a fresh tmpfs is mounted over the folder so that seal can later remount it
    // read-only. If the mount fails, mounted_ stays false and the chmod path is used.
    explicit ReadOnlyFolder(const fs::path& path) : path_(path) {
        fs::create_directories(path_);
        if (test::isRoot()) {
            mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=1m") == 0;
        }
    }
    // Callers write their setup files first, because the folder stays writable until this call.
    void seal() {
        if (mounted_)
            EXPECT_EQ(::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        else
            ::chmod(path_.c_str(), 0555);
    }
    // MNT_DETACH unmounts even if the mount is still busy, and whatever was written on the tmpfs
    // goes with it. Otherwise the write permission is restored.
    ~ReadOnlyFolder() {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
        else
            ::chmod(path_.c_str(), 0755);
    }

private:
    fs::path path_;
    bool mounted_ = false;
};

TEST(LoginItem, UnwritableFolderGivesTheSystemErrorAndChangesNothing) {
    test::TempDir config;
    test::ScopedEnv env("XDG_CONFIG_HOME", config.path());
    const fs::path entry = LoginItem::entryPath();
    {
        // No autostart folder yet, and none can be made.
        ReadOnlyFolder sealed(config.path());
        // The config folder itself is sealed, so the autostart subfolder cannot be created.
        sealed.seal();
        const auto error = LoginItem::set(true, "/usr/bin/Quorvel");
        ASSERT_TRUE(error);
        // The message depends on how the folder was sealed: by a read-only mount or by permission
        // bits.
        EXPECT_TRUE(*error == "Read-only file system" || *error == "Permission denied") << *error;
        EXPECT_FALSE(fs::exists(entry.parent_path()));
        EXPECT_FALSE(LoginItem::isEnabled());
    }
    {
        // An entry that is off (Hidden) in a folder that became read-only: neither switching on
        // nor removing may change it.
        ReadOnlyFolder sealed(entry.parent_path());
        const std::string hidden = "[Desktop Entry]\nExec=Quorvel\nHidden=true\n";
        writeFile(entry, hidden);
        sealed.seal();
        // Switching on and switching off must both fail here and leave the hidden entry
        // byte-for-byte the same.
        for (const bool on : {true, false}) {
            const auto error = LoginItem::set(on, "/usr/bin/Quorvel");
            ASSERT_TRUE(error) << on;
            EXPECT_FALSE(error->empty());
            EXPECT_EQ(readFile(entry), hidden) << on;
        }
        EXPECT_FALSE(LoginItem::isEnabled());
        // The folder must hold only the entry, which catches a temporary file left by a failed
        // write.
        std::vector<fs::path> left;
        for (const auto& e : fs::directory_iterator(entry.parent_path()))
            left.push_back(e.path());
        EXPECT_EQ(left, std::vector<fs::path>{entry}) << "a temporary file was left behind";
    }
}

} // namespace
} // namespace quorvel
