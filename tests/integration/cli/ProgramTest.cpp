// Quorvel as a user starts it: the command line in this process without the window toolkit, the
// other modes handed to the window program by exec.

#include "App/Cli/CliFormat.h"
#include "Shared/ProgramPaths.h"
#include "Shared/Subprocess.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

using namespace quorvel;
using namespace quorvel::test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string program() {
    return binDir() + "/Quorvel";
}

Subprocess::Result runQuorvel(const std::vector<std::string>& words) {
    return Subprocess::runBlocking(program(), words, 60);
}

// A window program that says which pid and arguments it got, marks that it ran, and exits 7.
class FakeWindowProgram {
public:
    FakeWindowProgram() {
        std::ofstream(path()) << "#!/bin/sh\n"
                                 "echo \"window $$ $*\"\n"
                                 "touch '"
                              << marker() << "'\nexit 7\n";
        ::chmod(path().c_str(), 0755);
    }
    std::string path() const { return folder_.path() + "/quorvel-app"; }
    std::string marker() const { return folder_.path() + "/ran"; }
    bool ran() const { return std::filesystem::exists(marker()); }

private:
    TempDir folder_;
    ScopedEnv env_{std::string(ProgramPaths::windowProgramVariable), path()};
};

} // namespace

TEST(Program, CommandLineLoadsNoQtLibrary) {
    ScopedEnv debug("LD_DEBUG", "libs");
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--cli"}, {"--cli", "--help"}, {"--cli", "list"}}) {
        const auto r = runQuorvel(words);
        EXPECT_NE(r.status, -1) << words.back();
        // The loader did report what it loaded, and none of it was Qt.
        EXPECT_THAT(r.stderr, HasSubstr("find library=libc.so.6")) << words.back();
        EXPECT_THAT(r.stderr, Not(HasSubstr("libQt6"))) << words.back();
    }
    // Nor what is opened only once it is needed: ICU once a text is compared or folded, X to
    // close a window, libblkid to probe a disk, libudev to read udev's records.
    const auto help = runQuorvel({"--cli", "--help"});
    for (const char* library : {"libicu", "libxcb", "libblkid", "libudev"})
        EXPECT_THAT(help.stderr, Not(HasSubstr(library))) << library;
    // The window program does load Qt and X: the check would see them.
    const auto windows = runQuorvel({"--snapshot"});
    EXPECT_EQ(windows.status, 2);
    EXPECT_THAT(windows.stderr, HasSubstr("libQt6Widgets"));
    EXPECT_THAT(windows.stderr, HasSubstr("libxcb"));
}

TEST(Program, HelpAndVersionAnswerAndStartNoWindowProgram) {
    ScopedEnv display("DISPLAY", std::nullopt);
    const auto cliUsage = runQuorvel({"--cli"});
    const auto snapshotUsage = runQuorvel({"--snapshot"}); // the real window program
    ASSERT_EQ(cliUsage.status, 2);
    ASSERT_EQ(snapshotUsage.status, 2);
    ASSERT_THAT(cliUsage.stderr, HasSubstr("usage: Quorvel --cli"));
    // Qt may warn before it; the usage is its own line.
    std::smatch line;
    ASSERT_TRUE(std::regex_search(snapshotUsage.stderr, line,
                                  std::regex("(^|\n)(usage: Quorvel --snapshot [^\n]*\n)")))
        << snapshotUsage.stderr;
    const std::string snapshotLine = line[2];

    // The program's usage names every mode and option the README documents, the window
    // program's own usage line among them.
    const std::string help = quorvel::cliformat::programUsage();
    for (const std::string& form :
         {std::string("Quorvel                  the tray app"),
          std::string("Quorvel --help | --version\n"),
          snapshotLine.substr(std::string("usage: ").size()), std::string("--cli list\n"),
          std::string("--cli scan <mount> [--files]\n"),
          std::string("--cli eject <mount> [--close-safe] [--close-ask]\n"),
          std::string("--cli eject-all <mount> \u2026\n"),
          std::string("--cli indexing on|off <mount>\n"),
          std::string("--cli helper status|register|unregister|version|selftest [<mount>]\n"),
          std::string("Quorvel --cli --help\n")})
        EXPECT_THAT(help, HasSubstr(form));

    FakeWindowProgram window;
    const struct {
        std::vector<std::string> words;
        std::string out;
    } cases[] = {
        {{"--help"}, quorvel::cliformat::programUsage()},
        {{"-h"}, quorvel::cliformat::programUsage()},
        {{"--cli", "--help"}, cliUsage.stderr},
        {{"--cli", "-h"}, cliUsage.stderr},
        {{"--version"}, ""},
    };
    for (const auto& c : cases) {
        const auto r = runQuorvel(c.words);
        const std::string what = c.words.back();
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.stderr, "") << what;
        if (c.out.empty())
            EXPECT_TRUE(std::regex_match(r.stdout, std::regex("Quorvel [0-9]+\\.[0-9]+\\.[0-9]+ "
                                                              "\\([0-9]+\\)\n")))
                << r.stdout;
        else
            EXPECT_EQ(r.stdout, c.out) << what;
        // The process has ended, so an exec would have happened already.
        EXPECT_FALSE(window.ran()) << what;
    }
}

TEST(Program, OtherModesBecomeTheWindowProgramWithTheSameArguments) {
    FakeWindowProgram window;
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{}, {"--snapshot", "/tmp/out", "/media/X"}, {"--unknown"}}) {
        std::string joined;
        for (const auto& word : words)
            joined += (joined.empty() ? "" : " ") + word;
        std::filesystem::remove(window.marker());
        // The shell becomes Quorvel, which becomes the window program: one pid throughout.
        std::vector<std::string> args = {"-c", "echo \"shell $$\"; exec \"$0\" \"$@\"", program()};
        args.insert(args.end(), words.begin(), words.end());
        const auto r = Subprocess::runBlocking("/bin/sh", args, 60);
        EXPECT_EQ(r.status, 7) << joined << ": the window program's status";
        std::smatch m;
        ASSERT_TRUE(
            std::regex_match(r.stdout, m, std::regex("shell ([0-9]+)\nwindow ([0-9]+) (.*)\n")))
            << r.stdout;
        EXPECT_EQ(m[1], m[2]) << joined;
        EXPECT_EQ(m[3], joined);
        EXPECT_TRUE(window.ran()) << joined;
    }
}

TEST(Program, MissingWindowProgramIsAClearError) {
    TempDir folder;
    const std::string missing = folder.path() + "/quorvel-app";
    ScopedEnv env(std::string(ProgramPaths::windowProgramVariable), missing);
    const auto r = runQuorvel({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.stdout, "");
    EXPECT_THAT(r.stderr, HasSubstr(missing));
    EXPECT_THAT(r.stderr, HasSubstr("No such file or directory"));
    EXPECT_THAT(r.stderr, HasSubstr("Quorvel --cli"));
}
