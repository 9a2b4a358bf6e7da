/*
 * Checks that ProgramPaths maps between the user-facing program and the window program in both
 * directions. windowProgramFor and userProgramFor undo each other for the installed pair and under
 * any other folder. userProgramFor leaves every other path as given. The environment variable
 * named by windowProgramVariable replaces what windowProgramFor returns unless it is empty.
 */
#include "Shared/ProgramPaths.h"

#include "Shared/InstallPaths.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(ProgramPaths, QuorvelAndTheWindowProgramFindEachOtherInstalledAndInTheBuildTree) {
    // Without this, a value set in the caller's environment would replace the expected window
    // program.
    test::ScopedEnv none(std::string(ProgramPaths::windowProgramVariable), std::nullopt);
    // The installed pair, and the same rule under any other folder (a build tree).
    EXPECT_EQ(ProgramPaths::windowProgramFor(std::string(InstallPaths::appProgram)),
              InstallPaths::windowProgram);
    EXPECT_EQ(ProgramPaths::userProgramFor(std::string(InstallPaths::windowProgram)),
              InstallPaths::appProgram);
    // In a build tree, the window program lands in a quorvel folder and carries windowProgramName,
    // and mapping back gives exactly the built path.
    const std::string built = "/work/build/bin/Quorvel";
    const std::string window = ProgramPaths::windowProgramFor(built);
    EXPECT_EQ(fs::path(window).filename(), InstallPaths::windowProgramName);
    EXPECT_EQ(fs::path(window).parent_path().filename(), "quorvel");
    EXPECT_EQ(ProgramPaths::userProgramFor(window), built);
}

TEST(ProgramPaths, LoginItemsStartQuorvelNeverTheWindowProgram) {
    // Any program but the window program starts itself (a test binary, Quorvel).
    for (const std::string program : {"/usr/bin/Quorvel", "/opt/tests/app_hooks_tests", ""})
        EXPECT_EQ(ProgramPaths::userProgramFor(program), program);
    // Even under an unknown prefix, a window program inside a quorvel folder maps back to a
    // program named Quorvel.
    EXPECT_EQ(fs::path(ProgramPaths::userProgramFor("/x/libexec/quorvel/" +
                                                    std::string(InstallPaths::windowProgramName)))
                  .filename(),
              "Quorvel");
}

TEST(ProgramPaths, TheEnvironmentNamesAnotherWindowProgram) {
    {
        test::ScopedEnv given(std::string(ProgramPaths::windowProgramVariable), "/tmp/fake-app");
        EXPECT_EQ(ProgramPaths::windowProgramFor("/usr/bin/Quorvel"), "/tmp/fake-app");
    }
    // An empty value counts as unset, so the installed rule applies again.
    test::ScopedEnv empty(std::string(ProgramPaths::windowProgramVariable), "");
    EXPECT_EQ(ProgramPaths::windowProgramFor(std::string(InstallPaths::appProgram)),
              InstallPaths::windowProgram);
}

} // namespace
} // namespace quorvel
