/*
 * Tests that CliCommand::parse turns the words after the CLI switch into one command kind with its
 * mount, mount list, flags and helper sub-command, and that ModeChoice::choose picks the program's
 * mode from the whole argument list. Parsing is pure: each case feeds a word vector and checks
 * only the returned fields. A failed parse is not an error here; it comes back as the usage kind.
 * The ModeChoice cases fix precedence: --cli wins even over an earlier --snapshot, both beat help
 * and version, and the words after the winning switch are handed on untouched.
 */
#include "App/Cli/CliCommand.h"

#include "App/Cli/ModeChoice.h"

#include <gtest/gtest.h>
#include <tuple>

using namespace quorvel;
using Kind = CliCommand::Kind;

// The cases cover a missing mount path, command words in the wrong case or unknown, a flag that
// belongs to another command, a surplus positional word, a bad option value, and a help flag that
// is not the only word. Each one must parse to usage.
TEST(CliCommand, WordsThatFormNoCommandAreUsage) {
    // "indexing" needs exactly lowercase "on" or "off" and then exactly one mount, and "helper"
    // sub-commands are case-sensitive. Bare "help" without dashes is just an unknown word.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"scan"},
        {"eject"},
        {"eject-all"},
        {"eject", "--close-safe"},
        {"eject", "--close-safe", "--close-ask"},
        {"scan", "--files"},
        {"eject-all", "--close-safe"},
        {"indexing"},
        {"indexing", "off"},
        {"indexing", "maybe", "/media/X"},
        {"indexing", "on", "/media/X", "extra"},
        {"indexing", "OFF", "/media/X"},
        {"spotlight", "off"},
        {"Indexing", "off", "/media/X"},
        {"List"},
        {"frobnicate"},
        {"helper", "restart"},
        {"helper", "Status"},
        {""},
        {"help"},
        {"--HELP"},
        // An option the command does not know, or a second mount path where it acts on one,
        // runs nothing.
        {"list", "--help"},
        {"list", "extra", "--all"},
        {"eject", "/media/X", "--close-sfe"},
        {"eject", "-f", "/media/X"},
        {"eject", "/media/A", "/media/B"},
        {"eject", "/media/A", "--files"},
        {"scan", "/media/A", "x", "--files"},
        {"scan", "/media/A", "--close-safe"},
        {"eject-all", "--close-safe", "/media/A"},
        {"eject-all", "/media/A", "--x", "/media/B"},
        {"helper", "status", "--verbose"},
        {"helper", "version", "x", "-q"},
        {"helper", "selftest", "/media/T", "more"},
        {"helper", "selftest", "--quick"},
        {"indexing", "off", "--now"},
        {"--help", "list"},
        {"-h", "list"},
    };
    for (const auto& words : cases) {
        // Each word is wrapped in brackets so that the failure message shows word boundaries and
        // an empty word as "[]". The empty case prints nothing.
        std::string joined;
        for (const auto& w : words)
            joined += "[" + w + "]";
        EXPECT_EQ(CliCommand::parse(words).kind, Kind::usage) << joined;
    }
}

// Flags may come before or after the single mount. Whichever flags appear are set, and those that
// are absent stay false.
TEST(CliCommand, FlagsCountWhereverTheyStandAroundTheOneMount) {
    auto c = CliCommand::parse({"eject", "/media/A", "--close-ask"});
    EXPECT_EQ(c.kind, Kind::eject);
    EXPECT_EQ(c.mount, "/media/A");
    EXPECT_FALSE(c.closeSafe);
    EXPECT_TRUE(c.closeAsk);

    // An option is never the mount (mount paths are absolute): the first other word is.
    c = CliCommand::parse({"eject", "--close-safe", "/media/A"});
    EXPECT_EQ(c.kind, Kind::eject);
    EXPECT_EQ(c.mount, "/media/A");
    EXPECT_TRUE(c.closeSafe);
    EXPECT_FALSE(c.closeAsk);

    // --files is taken on either side of the mount. Without it, files defaults to false, as the
    // last check shows.
    c = CliCommand::parse({"scan", "--files", "/media/A"});
    EXPECT_EQ(c.mount, "/media/A");
    EXPECT_TRUE(c.files);

    c = CliCommand::parse({"scan", "/media/A", "--files"});
    EXPECT_EQ(c.kind, Kind::scan);
    EXPECT_EQ(c.mount, "/media/A");
    EXPECT_TRUE(c.files);
    EXPECT_FALSE(CliCommand::parse({"scan", "/media/A"}).files);

    // Relative paths are paths too, and "-" alone is no option.
    for (const std::string path : {"Stick", "./-odd", "-"}) {
        // Here the path sits between two flags. Contrast this with {"eject", "-f", "/media/X"} in
        // the usage cases: a dash followed by more letters is an unknown option, while the lone
        // dash is the mount.
        c = CliCommand::parse({"eject", "--close-ask", path, "--close-safe"});
        EXPECT_EQ(c.kind, Kind::eject) << path;
        EXPECT_EQ(c.mount, path);
        EXPECT_TRUE(c.closeSafe && c.closeAsk);
    }

    EXPECT_EQ(CliCommand::parse({"list"}).kind, Kind::list);

    // eject-all keeps every path in the given order, duplicates included. Dropping duplicate
    // drives is left to CLI::resolveDrives.
    c = CliCommand::parse({"eject-all", "/media/A", "/media/B", "/media/A"});
    EXPECT_EQ(c.kind, Kind::ejectAll);
    EXPECT_EQ(c.mounts, (std::vector<std::string>{"/media/A", "/media/B", "/media/A"}));

    // Words arrive already split, so a mount containing a space stays one word.
    c = CliCommand::parse({"indexing", "on", "/media/My Disk"});
    EXPECT_EQ(c.kind, Kind::indexing);
    EXPECT_TRUE(c.on);
    EXPECT_EQ(c.mount, "/media/My Disk");
    EXPECT_FALSE(CliCommand::parse({"indexing", "off", "/media/A"}).on);
}

// Scripts written for the switch's first name keep working.
TEST(CliCommand, TheIndexingSwitchAlsoAnswersToItsOldName) {
    // Both values are checked so that the alias maps the on/off flag itself rather than just
    // yielding a default.
    for (const char* on : {"on", "off"}) {
        const auto now = CliCommand::parse({"indexing", on, "/media/A"});
        const auto old = CliCommand::parse({"spotlight", on, "/media/A"});
        EXPECT_EQ(old.kind, Kind::indexing);
        EXPECT_EQ(old.on, now.on);
        EXPECT_EQ(old.mount, now.mount);
    }
}

// Bare "helper" defaults to status. testMount is an optional that stays empty unless selftest is
// followed by a path.
TEST(CliCommand, HelperSubCommands) {
    using Sub = CliCommand::HelperSub;
    const std::vector<std::pair<std::vector<std::string>, Sub>> cases = {
        {{"helper"}, Sub::status},
        {{"helper", "status"}, Sub::status},
        {{"helper", "register"}, Sub::registerHelper},
        {{"helper", "unregister"}, Sub::unregisterHelper},
        {{"helper", "version"}, Sub::version},
        {{"helper", "selftest"}, Sub::selftest},
    };
    for (const auto& [words, sub] : cases) {
        const auto c = CliCommand::parse(words);
        EXPECT_EQ(c.kind, Kind::helper) << words.back();
        EXPECT_EQ(c.helper, sub) << words.back();
        EXPECT_FALSE(c.testMount);
    }
    // selftest is the only sub-command that takes a word, and it takes at most one: a second word
    // or a dash option makes usage.
    const auto c = CliCommand::parse({"helper", "selftest", "/media/T"});
    EXPECT_EQ(c.kind, Kind::helper);
    EXPECT_EQ(c.testMount, "/media/T");
}

// Words that list and the helper's sub-commands other than the self-test take none of are
// ignored: the command runs as without them.
TEST(CliCommand, WordsACommandTakesNoneOfAreIgnored) {
    using Sub = CliCommand::HelperSub;
    // An extra plain word is ignored, but an extra dash option is not. {"list", "--help"} and
    // {"helper", "status", "--verbose"} are usage cases above.
    const std::vector<std::tuple<std::vector<std::string>, Kind, Sub>> cases = {
        {{"list", "extra"}, Kind::list, Sub::status},
        {{"list", "/media/A", "/media/B"}, Kind::list, Sub::status},
        {{"helper", "status", "extra"}, Kind::helper, Sub::status},
        {{"helper", "register", "now", "please"}, Kind::helper, Sub::registerHelper},
        {{"helper", "unregister", "x"}, Kind::helper, Sub::unregisterHelper},
        {{"helper", "version", "x"}, Kind::helper, Sub::version},
    };
    for (const auto& [words, kind, sub] : cases) {
        const auto c = CliCommand::parse(words);
        // Every case has at least two words, so words[1] can be used in the message.
        EXPECT_EQ(c.kind, kind) << words[0] << " " << words[1];
        if (kind == Kind::helper) {
            EXPECT_EQ(c.helper, sub) << words[1];
            EXPECT_FALSE(c.testMount);
        }
    }
}

// Help is recognised only as the sole word. After a command it is read as an unknown option, so
// "scan --help" is usage.
TEST(CliCommand, HelpAsTheCommandAsksForTheUsage) {
    EXPECT_EQ(CliCommand::parse({"--help"}).kind, Kind::help);
    EXPECT_EQ(CliCommand::parse({"-h"}).kind, Kind::help);
    EXPECT_EQ(CliCommand::parse({"scan", "--help"}).kind, Kind::usage) << "no mount path";
}

// The first element of args is the program name and is never examined as a switch.
TEST(ModeChoice, CliWinsAndTakesTheWordsAfterIt) {
    using Mode = ModeChoice::Mode;
    struct Case {
        std::vector<std::string> args;
        Mode mode;
        std::vector<std::string> words;
    };
    // The near-miss spellings (--clifoo, --cli=1, --snapshots, --helpme, -help, --versions) must
    // match nothing, so switches are compared as whole words. Between help and version, the
    // earlier one wins.
    const std::vector<Case> cases = {
        {{"Quorvel"}, Mode::app, {}},
        {{"Quorvel", "--other", "x"}, Mode::app, {}},
        {{"Quorvel", "--cli"}, Mode::cli, {}},
        {{"Quorvel", "--cli", "list"}, Mode::cli, {"list"}},
        {{"Quorvel", "--snapshot", "a", "--cli", "scan", "/m"}, Mode::cli, {"scan", "/m"}},
        {{"Quorvel", "--cli", "x", "--cli", "y"}, Mode::cli, {"x", "--cli", "y"}},
        {{"Quorvel", "--snapshot"}, Mode::snapshot, {}},
        {{"Quorvel", "x", "--snapshot", "out"}, Mode::snapshot, {"out"}},
        {{"Quorvel", "--clifoo", "--cli=1", "--snapshots"}, Mode::app, {}},
        // Usage and version start no mode; the modes' own switches still win.
        {{"Quorvel", "--help"}, Mode::help, {}},
        {{"Quorvel", "-h"}, Mode::help, {}},
        {{"Quorvel", "--version"}, Mode::version, {}},
        {{"Quorvel", "x", "--version", "--help"}, Mode::version, {}},
        {{"Quorvel", "--help", "--version"}, Mode::help, {}},
        {{"Quorvel", "--help", "--cli", "list"}, Mode::cli, {"list"}},
        {{"Quorvel", "--cli", "--help"}, Mode::cli, {"--help"}},
        {{"Quorvel", "--version", "--snapshot", "out"}, Mode::snapshot, {"out"}},
        {{"Quorvel", "--helpme", "-help", "--versions"}, Mode::app, {}},
    };
    for (const auto& c : cases) {
        // Words after --cli, including a second --cli or --help, go to the CLI unparsed.
        const auto choice = ModeChoice::choose(c.args);
        // The argument count is streamed to tell the cases apart in a failure.
        EXPECT_EQ(choice.mode, c.mode) << c.args.size();
        EXPECT_EQ(choice.words, c.words) << c.args.size();
    }
}
