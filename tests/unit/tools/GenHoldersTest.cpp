/*
 * Runs the gen_holders tool as a separate process and checks its results from outside. The first
 * test runs it twice on the committed source and compares both outputs with the committed catalog
 * and with each other. The second test writes small sources into a temporary folder and runs the
 * tool through a shell that folds its error stream into the captured output. It then checks the
 * exit status, the message and the output file. slurp() reads files byte for byte, and
 * genHolders() finds the built tool under binDir().
 */
#include "tests/support/TestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace quorvel::test;

namespace {

// The source tree comes from the QUORVEL_SOURCE_DIR macro, so the tests read the committed files
// in place.
const std::string sourceDir = QUORVEL_SOURCE_DIR;

// Reads in binary so the comparison is exact. A file that cannot be opened reads as an empty
// string, which is why the first test also checks that the committed catalog is not empty.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string genHolders() {
    return binDir() + "/gen_holders";
}

} // namespace

// The committed catalog is exactly what the generator makes of the committed source.
TEST(GenHolders, RegeneratingGivesTheCommittedBytes) {
    TempDir dir;
    const std::string first = dir.path() + "/first.json", second = dir.path() + "/second.json";
    // Two separate runs into different files show that nothing varies from one run to the next.
    ASSERT_EQ(run({genHolders(), sourceDir + "/Core/holders.source", first}), 0);
    ASSERT_EQ(run({genHolders(), sourceDir + "/Core/holders.source", second}), 0);
    const std::string committed = slurp(sourceDir + "/Core/holders.json");
    EXPECT_FALSE(committed.empty());
    EXPECT_EQ(slurp(first), committed) << "run tools/gen_holders and commit Core/holders.json";
    EXPECT_EQ(slurp(second), slurp(first));
}

TEST(GenHolders, RejectsMistakesWithTheLineAndLeavesTheOutputAlone) {
    const std::string fixed = "[self]\ntitle: t\ncategory: self\ntext: t\naction: none\n"
                              "[writing]\ntitle: t\ncategory: block\ntext: t\naction: wait\n"
                              "[system]\ntitle: t\ncategory: ask\ntext: t\naction: term\n"
                              "[unknown-reading]\ntitle: t\ncategory: ask\ntext: t\naction: term\n"
                              "[unknown-cwd]\ntitle: t\ncategory: ask\ntext: t\naction: term\n"
                              "[spotlight]\nnames: tracker*\ntitle: t\ncategory: wait\ntext: t\n"
                              "action: spotlight-off\n";
    // A null message means the run must succeed. Otherwise the message is a substring the captured
    // output must contain.
    struct Case {
        const char* what;
        std::string source;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"valid", "version: 1\n" + fixed, nullptr},
        {"category capitalised",
         "version: 1\n" + fixed +
             "[x]\nnames: x\ntitle: t\ncategory: Safe\ntext: t\naction: term\n",
         "holders.source:33 [x]: \"Safe\" is not a category"},
        {"unknown placeholder",
         "version: 1\n" + fixed +
             "[x]\nnames: x\ntitle: {App}\ncategory: ask\ntext: t\naction: term\n",
         "unknown placeholder {App}"},
        {"missing fixed row", "version: 1\n" + fixed.substr(fixed.find("[writing]")),
         "the row \"self\" is missing"},
        {"id used twice", "version: 1\n" + fixed + "[self]\n", "holders.source:33: row id"},
        {"unknown key", "version: 1\n" + fixed + "[x]\nname: x\n", "unknown key \"name\""},
        {"no version", fixed, "missing \"version: N\""},
    };
    for (const auto& c : cases) {
        // A fresh folder per case, so no output or source carries over between cases.
        TempDir dir;
        const std::string source = dir.path() + "/holders.source";
        const std::string output = dir.path() + "/holders.json";
        std::ofstream(source) << c.source;
        // Seeds the output with "previous" so the test can show that a failed run never touched
        // the file.
        std::ofstream(output) << "previous";
        std::string out;
        // The paths go to the shell as $0, $1 and $2, so they are passed as separate arguments and
        // are not split. The 2>&1 puts the tool's error text into out.
        const int status =
            run({"/bin/sh", "-c", "\"$0\" \"$1\" \"$2\" 2>&1", genHolders(), source, output}, &out);
        if (!c.message) {
            EXPECT_EQ(status, 0) << c.what << ": " << out;
            continue;
        }
        // Exit status 1 is the tool's status for a rejected source. Status 2 is kept for bad
        // usage.
        EXPECT_EQ(status, 1) << c.what;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
        EXPECT_EQ(slurp(output), "previous") << c.what;
    }
}
