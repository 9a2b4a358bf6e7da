/*
 * Tests the cliformat helpers that render the CLI's tab-separated result lines, the two-line usage
 * text and the "#"-prefixed notes, plus describe() for resolver steps. Each helper is called with
 * fixed values and compared byte for byte, so any change to field order, separators or wording
 * shows up here. Names, paths and sentences pass through field() escaping. System messages have
 * their line breaks turned into spaces first, so a message never spans two lines.
 */
#include "App/Cli/CliFormat.h"

#include "Core/Resolver.h"

#include <gtest/gtest.h>

using namespace quorvel;
namespace fmt = quorvel::cliformat;

namespace {

// Fills only the fields the formatters read in these tests: pid, category, row id, title and
// sentence. Everything else keeps its default.
Assessment assessment(int32_t pid, HolderCategory category, std::string row, std::string title,
                      std::string sentence) {
    Assessment a;
    a.holder.process.pid = pid;
    a.category = category;
    a.rowID = std::move(row);
    a.title = std::move(title);
    a.sentence = std::move(sentence);
    return a;
}

} // namespace

TEST(CliFormat, UsageIsTwoLinesWithTheSecondIndented) {
    EXPECT_EQ(fmt::usage(),
              "usage: Quorvel --cli list | scan <mount> | eject <mount> [--close-safe] "
              "[--close-ask] | eject-all <mount> \xE2\x80\xA6\n"
              "                  | helper status|register|unregister|version | indexing on|off "
              "<mount>\n");
}

TEST(CliFormat, Lines) {
    // Mount paths are joined with commas. An empty description still leaves the trailing tab, so
    // the field count stays at three.
    EXPECT_EQ(fmt::driveLine("A and B", {"/media/A", "/media/B"}, "2 volumes on one disk · ext4"),
              "A and B\t/media/A,/media/B\t2 volumes on one disk · ext4");
    EXPECT_EQ(fmt::driveLine("X", {"/media/X"}, ""), "X\t/media/X\t");

    // The fields are category name, row id, pid, title and sentence, in that order.
    EXPECT_EQ(fmt::holderRow(
                  assessment(412, HolderCategory::wait, "writing", "cp", "cp is saving “a.txt”.")),
              "wait\twriting\t412\tcp\tcp is saving “a.txt”.");
    // A blocked line drops the row id and title and keeps only the pid and the sentence.
    EXPECT_EQ(fmt::blockedLine(assessment(9, HolderCategory::block, "r", "t", "It writes.")),
              "blocked\t9\tIt writes.");

    // Four spaces of indent, then the descriptor with its mode letter appended ("3" and 'u' give
    // "3u"). The OpenFile without a mode prints the descriptor alone.
    EXPECT_EQ(fmt::openFileLine(OpenFile("3", 'u', "REG", "/media/X/a b.txt")),
              "    3u\tREG\t/media/X/a b.txt");
    EXPECT_EQ(fmt::openFileLine(OpenFile("cwd", "DIR", "/media/X")), "    cwd\tDIR\t/media/X");

    // A missing dissenter prints as "-" and a missing path leaves the last field empty. A negative
    // pid is printed as the number, not as "-".
    EXPECT_EQ(fmt::busyLine("busy", 512, std::string("/usr/bin/cat")),
              "busy\tdissenter=512\t/usr/bin/cat");
    EXPECT_EQ(fmt::busyLine("busy", std::nullopt, std::nullopt), "busy\tdissenter=-\t");
    EXPECT_EQ(fmt::busyLine("still-busy", -1, std::nullopt), "still-busy\tdissenter=-1\t");

    EXPECT_EQ(fmt::failedLine("Error: no such device"), "failed\tError: no such device");
    EXPECT_EQ(fmt::indexingLine(true, "Indexing disabled."), "ok\tIndexing disabled.");
    // Every line break becomes one space, the trailing one included, so "first\nsecond\n" ends in
    // a space.
    EXPECT_EQ(fmt::indexingLine(false, "first\nsecond\n"), "failed\tfirst second ");

    // The flag chooses the root or user wording. A reason, when present, is appended after ", cut
    // short: ".
    EXPECT_EQ(fmt::scanNote(true, std::nullopt), "# scanned as root (helper)\n");
    EXPECT_EQ(fmt::scanNote(false, std::nullopt), "# scanned as the user\n");
    EXPECT_EQ(fmt::scanNote(false, "lsof ran out of time"),
              "# scanned as the user, cut short: lsof ran out of time\n");
    // The tab is escaped as "\\t" while the newline becomes a space, so the note stays one line
    // with no extra field.
    EXPECT_EQ(fmt::scanNote(false, "lsof failed with status 1: a\tb\nc"),
              "# scanned as the user, cut short: lsof failed with status 1: a\\tb c\n");

    using Check = ResolverReport::CutShortCheck;
    // The stage picks both the verb ("closing" or "forcing") and the matching tail. The third
    // member, {7} below, does not appear in the note.
    EXPECT_EQ(
        fmt::cutShortCheckNote(Check{Check::Stage::beforeClosing, "lsof ran out of time", {}}),
        "# looked again before closing, cut short: lsof ran out of time; nothing was closed\n");
    EXPECT_EQ(fmt::cutShortCheckNote(Check{Check::Stage::beforeKilling, "a\nb", {7}}),
              "# looked again before forcing, cut short: a b; nothing was forced\n");
}

// A name can neither break a line, add a field, change what the terminal shows nor pass for an
// escape: controls, bidirectional controls, invisible characters and bytes that are no UTF-8 are
// shown as escapes and a backslash is doubled, in every line kind.
TEST(CliFormat, NamesAreShownEscaped) {
    const std::pair<std::string, std::string> names[] = {
        {"Stick", "Stick"},
        {"caf\xc3\xa9 \xe2\x80\x9cq\xe2\x80\x9d \xe2\x80\xa6",
         "caf\xc3\xa9 \xe2\x80\x9cq\xe2\x80\x9d \xe2\x80\xa6"},
        {"a\tb", "a\\tb"},
        {"x\nejected\r", "x\\nejected\\r"},
        {"\x1b[31mred\x1b]0;title\x07", "\\x1b[31mred\\x1b]0;title\\x07"},
        {"del\x7f c1\xc2\x9b", "del\\x7f c1\\u009b"},
        {"evil\xe2\x80\xaetxt.exe", "evil\\u202etxt.exe"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
        {"bad \xff\xc3 end", "bad \\xff\\xc3 end"},
        // Invisible characters: zero-width spaces and joiners, line and paragraph separators,
        // invisible operators, the byte-order mark and tag characters.
        {"zero\u200bwidth\u200c\u200d", "zero\\u200bwidth\\u200c\\u200d"},
        {"line\u2028para\u2029", "line\\u2028para\\u2029"},
        {"\u2060\u2061\u2062\u2063\u2064 \ufeffbom",
         "\\u2060\\u2061\\u2062\\u2063\\u2064 \\ufeffbom"},
        {"tag\U000E0001\U000E0041\U000E007F", "tag\\U000e0001\\U000e0041\\U000e007f"},
        // Their neighbours are shown as they are.
        {"\u200a\u2027\u202f\u2065\ufefe\U000E0080", "\u200a\u2027\u202f\u2065\ufefe\U000E0080"},
        // A backslash of the name is doubled, so the name "a\nb" never reads as a line break.
        {"a\\nb \\u202e \\", "a\\\\nb \\\\u202e \\\\"},
    };
    // Every name goes through every line kind, so no formatter can skip the escaping.
    for (const auto& [name, shown] : names) {
        // The trace uses the shown form, which is already escaped and so prints safely in the test
        // log.
        SCOPED_TRACE(shown);
        EXPECT_EQ(fmt::field(name), shown);
        EXPECT_EQ(fmt::driveLine(name, {"/media/" + name}, "ext4"),
                  shown + "\t/media/" + shown + "\text4");
        EXPECT_EQ(fmt::holderRow(assessment(7, HolderCategory::ask, "unknown", name,
                                            "x is showing \u201c" + name + "\u201d.")),
                  "ask\tunknown\t7\t" + shown + "\tx is showing \u201c" + shown + "\u201d.");
        EXPECT_EQ(fmt::openFileLine(OpenFile("3", 'r', "REG", "/media/X/" + name)),
                  "    3r\tREG\t/media/X/" + shown);
        EXPECT_EQ(fmt::blockedLine(assessment(9, HolderCategory::block, "w", "t", name)),
                  "blocked\t9\t" + shown);
    }
    // System messages keep their words on one line; what else they carry is escaped.
    EXPECT_EQ(fmt::failedLine("udisks said:\nbusy \x1b[2J"), "failed\tudisks said: busy \\x1b[2J");
    // Both \r and \n become spaces here, giving two trailing spaces, while the tab is escaped.
    EXPECT_EQ(fmt::indexingLine(false, "a\tb\r\n"), "failed\ta\\tb  ");
}

// describe renders a step as its factory name with labelled arguments. Only ejectAttempt prints
// its number without a label.
TEST(CliFormat, ResolverStepTexts) {
    using Step = ResolverReport::Step;
    using R = ResolverReport::SkipReason;
    const std::vector<std::pair<Step, std::string>> cases = {
        {Step::gentle(412, HolderAction::term), "gentle(pid: 412, action: term)"},
        {Step::gentle(3, HolderAction::wexelStop), "gentle(pid: 3, action: wexelStop)"},
        {Step::gentle(3, HolderAction::hup), "gentle(pid: 3, action: hup)"},
        {Step::forced(412), "forced(pid: 412)"},
        {Step::skipped(88, R::startedWriting), "skipped(pid: 88, reason: startedWriting)"},
        {Step::skipped(88, R::notClosable), "skipped(pid: 88, reason: notClosable)"},
        {Step::skipped(1, R::parentOfWriter), "skipped(pid: 1, reason: parentOfWriter)"},
        {Step::stillOpen(9), "stillOpen(pid: 9)"},
        {Step::ejectAttempt(2), "ejectAttempt(2)"},
        {Step::skipped(4, R::lookCutShort), "skipped(pid: 4, reason: lookCutShort)"},
        {Step::skipped(5, R::notChosen), "skipped(pid: 5, reason: notChosen)"},
    };
    for (const auto& [step, text] : cases)
        EXPECT_EQ(describe(step), text);
}
