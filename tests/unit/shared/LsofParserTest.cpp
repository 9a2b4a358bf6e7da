/*
 * Tests the parser that turns lsof field output into process records. In that output, each line is
 * a tag letter followed by a value: p, c, R and u describe a process, and f, a, t and n describe
 * one of its files. A table of cases covers how lines are split and which entries are kept or
 * dropped. Separate tests cover escape decoding in names, names whose carets may stand for control
 * bytes, and a check that resolves them. They also cover strict pid, parent pid and uid numbers,
 * trimming of unterminated output, and randomized input that must keep the record invariants.
 */
#include "Shared/LsofParser.h"

#include <gtest/gtest.h>
#include <random>

using namespace quorvel;

namespace {

// One named input text and the records it must produce.
struct ParseCase {
    const char* name;
    std::string_view text;
    std::vector<LsofProcess> expected;
};

// Lets gtest print just the case name when a parameterized case fails.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

OpenFile file(std::string fd, std::optional<char> access, std::string type, std::string path) {
    return OpenFile(std::move(fd), access, std::move(type), std::move(path));
}

// Constructor order is pid, command, uid, ppid, files. So in FullRecord, u501 becomes the uid and
// R1 becomes the ppid.
const ParseCase parseCases[] = {
    {"FullRecord",
     "p123\ncfoo\nR1\nu501\nf4\nar\ntREG\nn/media/X/a.txt\n",
     {LsofProcess(123, "foo", 501u, 1, {file("4", 'r', "REG", "/media/X/a.txt")})}},
    {"NoFinalLineFeed",
     "p7\nf4\nn/media/X/a",
     {LsofProcess(7, "", std::nullopt, std::nullopt, {file("4", std::nullopt, "", "/media/X/a")})}},
    {"EmptyText", "", {}},
    {"BlankLinesOnly", "\n\n\n", {}},
    {"EmptyLinesBetweenFieldsAreSkipped",
     "\np1\n\ncx\n\nf3\n\nn/a\n\n",
     {LsofProcess(1, "x", std::nullopt, std::nullopt, {file("3", std::nullopt, "", "/a")})}},
    {"FileWithoutNameIsDropped",
     "p1\nf3\ntREG\nf4\nn/b\n",
     {LsofProcess(1, "", std::nullopt, std::nullopt, {file("4", std::nullopt, "", "/b")})}},
    {"FileWithEmptyNameIsDropped",
     "p1\nf3\nn\nf4\nn/b\n",
     {LsofProcess(1, "", std::nullopt, std::nullopt, {file("4", std::nullopt, "", "/b")})}},
    {"ProcessWithoutFilesIsKept", "p1\ncidle\n", {LsofProcess(1, "idle", std::nullopt)}},
    {"AccessBlankIsAbsent",
     "p1\nf3\na \nn/a\n",
     {LsofProcess(1, "", std::nullopt, std::nullopt, {file("3", std::nullopt, "", "/a")})}},
    {"AccessTrimmedOfBlanks",
     "p1\nf3\na w\nn/a\nf4\na\tu\t\nn/b\nf5\na\u00A0r\u3000\nn/c\n",
     {LsofProcess(1, "", std::nullopt, std::nullopt,
                  {file("3", 'w', "", "/a"), file("4", 'u', "", "/b"), file("5", 'r', "", "/c")})}},
    {"InvalidPidEndsProcessUntilNextValid",
     "p1\ncone\nf3\nn/a\npxyz\nctwo\nR5\nu6\nf4\nn/b\np2\ncthree\nf5\nn/c\n",
     {LsofProcess(1, "one", std::nullopt, std::nullopt, {file("3", std::nullopt, "", "/a")}),
      LsofProcess(2, "three", std::nullopt, std::nullopt, {file("5", std::nullopt, "", "/c")})}},
    {"FilesBeforeAnyProcessAreDropped",
     "f3\nn/a\np1\nf4\nn/b\n",
     {LsofProcess(1, "", std::nullopt, std::nullopt, {file("4", std::nullopt, "", "/b")})}},
    {"FileFieldsBeforeAnyFileAreIgnored",
     "p1\nar\ntREG\nn/stray\nf4\nn/b\n",
     {LsofProcess(1, "", std::nullopt, std::nullopt, {file("4", std::nullopt, "", "/b")})}},
    {"UnknownTagsAreIgnored",
     "p1\nk3\nl \nPTCP\nf4\nG0x8002\nz\nn/b\nNxyz\n",
     {LsofProcess(1, "", std::nullopt, std::nullopt, {file("4", std::nullopt, "", "/b")})}},
    {"TagsAreCaseSensitive",
     "p1\nCbig\nr9\nU7\nF4\nn/b\n",
     {LsofProcess(1, "", std::nullopt, std::nullopt)}},
    {"SamePidTwiceGivesTwoRecords",
     "p9\ncfirst\np9\ncsecond\n",
     {LsofProcess(9, "first", std::nullopt), LsofProcess(9, "second", std::nullopt)}},
    {"ValuesKeptExactly",
     "p1\nc  sp ace \nfcwd\nt\nn/media/A B/ x \n",
     {LsofProcess(1, "  sp ace ", std::nullopt, std::nullopt,
                  {file("cwd", std::nullopt, "", "/media/A B/ x ")})}},
    {"LaterFieldsReplaceEarlier",
     "p1\nca\ncb\nR3\nR\nu5\nf4\nar\na\nn/x\nn/y\n",
     {LsofProcess(1, "b", 5u, std::nullopt, {file("4", std::nullopt, "", "/y")})}},
    {"CarriageReturnIsPartOfTheValue", "p1\r\ncx\r\n", {}},
    // lsof gives a descriptor opened O_PATH access "u", though it can neither read nor write.
    {"PathOnlyDescriptorHasNoAccess",
     "p1\nf3\nau\ntREG\nG0x280000;0x0\nn/a\nf4\nau\ntREG\nG0x88002;0x0\nn/b\n",
     {LsofProcess(1, "", std::nullopt, std::nullopt,
                  {file("3", std::nullopt, "REG", "/a"), file("4", 'u', "REG", "/b")})}},
    {"NamesAndCommandsAreDecoded",
     "p1\ncmy\\x20tool\nf3\nn/media/caf\\xc3\\xa9/b\\\\s\n",
     {LsofProcess(1, "my tool", std::nullopt, std::nullopt,
                  {file("3", std::nullopt, "", "/media/caf\u00e9/b\\s")})}},
};

class ParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, GivesExpectedRecords) {
    // A record holds only fields that appear before the next p line; expected records compare by
    // full equality, files in order.
    EXPECT_EQ(LsofParser::parse(GetParam().text), GetParam().expected);
}

// Each instantiation is named after its case, so the names must stay valid gtest test names.
INSTANTIATE_TEST_SUITE_P(LsofParser, ParseTable, testing::ValuesIn(parseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Decoding handles \xHH with lowercase x and hex digits of either case, \\, and the C escapes \n
// \t \r \b \f. Incomplete or unknown escapes and carets stay as printed, and invalid UTF-8 bytes
// become U+FFFD.
TEST(LsofParser, DecodesNameEscapes) {
    const struct {
        std::string_view printed;
        std::string_view name;
    } cases[] = {
        {"/media/caf\\xc3\\xa9", "/media/caf\u00e9"},
        {"/media/b\\\\s", "/media/b\\s"},
        {"a\\nb\\tc\\rd\\be\\ff", "a\nb\tc\rd\be\ff"},
        // A caret stands as it is: whether it stands for a control byte is told elsewhere.
        {"c^Ax^@y^_z", "c^Ax^@y^_z"},
        {"e\\x7fx^?", "e\x7fx^?"},
        {"\\X41\\xc2\\xAf", "\\X41\u00af"},
        // Not escapes: kept as printed.
        {"a^b ^ end^", "a^b ^ end^"},
        {"\\q\\x4 \\xzz\\", "\\q\\x4 \\xzz\\"},
        // A byte that is no UTF-8 of its own is repaired like any other name.
        {"bad\\xff", "bad\ufffd"},
        {"plain/path", "plain/path"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LsofParser::decodeName(c.printed), c.name) << c.printed;
}

// lsof writes 0x02 as "^B" and a caret as it stands: "a^Bb" is either name. A byte that lsof
// always writes otherwise (NUL, which no name holds, or \t and the like) leaves no doubt.
TEST(LsofParser, NamesThatCanMeanTwo) {
    using namespace std::string_literals;
    // Only caret pairs for bytes that lsof has no other way to write can mean two names. NUL and
    // \b \t \n \f \r have their own forms, so ^@, ^H, ^I, ^J, ^L and ^M never count.
    const struct {
        std::string_view printed;
        std::vector<std::string> readings; // carets as they stand first
    } cases[] = {
        {"/m/Q^Report",
         {"/m/Q^Report", "/m/Q\x12"
                         "eport"}},
        {"/m/a^Bb",
         {"/m/a^Bb", "/m/a\x02"
                     "b"}},
        {"/m/e^[x^?", {"/m/e^[x^?", "/m/e^[x\x7f", "/m/e\x1bx^?", "/m/e\x1bx\x7f"}},
        // A caret before a caret: the second pair exists only where the first caret stands.
        {"^^B", {"^^B", "^\x02", "\x1e"s + "B"}},
        // After a caret that stands, a backslash starts an escape of its own.
        {"^\\\\n", {"^\\n", "\x1c\n"}},
        {"/m/a^b^ ^", {"/m/a^b^ ^"}},
        {"/m/x^Hy^@z^I^J^L^M", {"/m/x^Hy^@z^I^J^L^M"}},
        {"/m/caf\\xc3\\xa9^A", {"/m/caf\xc3\xa9^A", "/m/caf\xc3\xa9\x01"}},
    };
    for (const auto& c : cases) {
        // mayMeanTwo must agree with whether more than one reading exists.
        EXPECT_EQ(LsofParser::mayMeanTwo(c.printed), c.readings.size() > 1) << c.printed;
        // Each ambiguous caret doubles the readings, and canMean must accept every reading listed.
        EXPECT_EQ(LsofParser::readings(c.printed, 64), c.readings) << c.printed;
        for (const auto& name : c.readings)
            EXPECT_TRUE(LsofParser::canMean(c.printed, name)) << c.printed << " as " << name;
    }
    // With a limit of 3, only the first three of the eight readings come back. The last caret
    // varies first, and standing comes before control: all stand, then ^C as 0x03, then ^B as
    // 0x02.
    EXPECT_EQ(LsofParser::readings("/m/^A^B^C", 3),
              (std::vector<std::string>{"/m/^A^B^C", "/m/^A^B\x03", "/m/^A\x02^C"}));
    // canMean rejects names that are longer or shorter, a different control byte, or a backspace
    // read from ^H. It also rejects a name equal to the still-escaped printed text, since decoding
    // applies first.
    const std::pair<std::string_view, std::string_view> otherNames[] = {
        {"/m/a^Bb", "/m/a^Bbc"},
        {"/m/a^Bb", "/m/a^B"},
        {"/m/a^Bb", "/m/a\x02"},
        {"/m/a^Bb", "/m/a\x03"
                    "b"},
        {"/m/a^Hb", "/m/a\bb"},
        {"/m/a\\\\b", "/m/a\\\\b"},
        {"/m/caf\\xc3\\xa9", "/m/caf\\xc3\\xa9"},
    };
    for (const auto& [printed, name] : otherNames)
        EXPECT_FALSE(LsofParser::canMean(printed, name)) << printed << " as " << name;
}

// Only a name that can mean two goes to the check, which tells which it is; without a check, or
// when it cannot tell, every caret stands as it is.
TEST(LsofParser, ACheckTellsWhichNameItIs) {
    // Process 7 has four files. Three have names with a meaningful caret pair (^R, ^B, ^C), and
    // /m/plain has none, so the check is asked about three names only.
    const std::string text = "p7\ncQ^Rtool\nf3\nar\ntREG\nn/m/Q^Report\nf4\nar\ntREG\nn/m/plain\n"
                             "f5\nar\ntREG\nn/m/a^Bb\nfcwd\ntDIR\nn/m/x^Cy\n";
    std::vector<std::string> asked;
    // The check receives the pid, the fd text and the printed name, and returns the real name or
    // nullopt when it cannot tell.
    const auto check = [&](int32_t pid, std::string_view fd,
                           std::string_view printed) -> std::optional<std::string> {
        asked.push_back(std::to_string(pid) + " " + std::string(fd) + " " + std::string(printed));
        if (printed == "/m/a^Bb")
            return "/m/a\x02"
                   "b";
        return std::nullopt;
    };
    const auto records = LsofParser::parse(text, check);
    ASSERT_EQ(records.size(), 1u);
    std::vector<std::string> paths;
    for (const auto& f : records[0].files)
        paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/m/Q^Report", "/m/plain",
                                               "/m/a\x02"
                                               "b",
                                               "/m/x^Cy"}));
    EXPECT_EQ(asked, (std::vector<std::string>{"7 3 /m/Q^Report", "7 5 /m/a^Bb", "7 cwd /m/x^Cy"}));
    // The command is lsof's text with its carets as they stand.
    EXPECT_EQ(records[0].command, "Q^Rtool");
    // Without a check, the ambiguous name keeps its carets as they stand.
    EXPECT_EQ(LsofParser::parse(text)[0].files[2].path, "/m/a^Bb");
}

struct NumberCase {
    std::string_view value;
    std::optional<int64_t> expected; // absent: not a number for this field
};

// The pid of a `p` line: a strict signed 32-bit decimal, else no process.
TEST(LsofParser, CompleteLinesDropsTheUnterminatedRest) {
    // completeLines keeps text through the last line feed. Text without one, such as "p1", yields
    // the empty text.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"p1\nn/media/A/x\n", "p1\nn/media/A/x\n"},
        {"p1\nn/media/A/x", "p1\n"},
        {"p1", ""},
        {"", ""},
        {"\n", "\n"},
    };
    for (const auto& [text, whole] : cases)
        EXPECT_EQ(LsofParser::completeLines(text), whole) << text;
}

// A pid accepts one optional sign and ASCII decimal digits within int32 range. For example,
// 2147483648 is one past the maximum and is rejected. A rejected pid yields no record, and the c
// line after it is ignored.
TEST(LsofParser, PidIsStrictSigned32) {
    const NumberCase cases[] = {
        {"0", 0},
        {"+12", 12},
        {"-5", -5},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483648LL},
        {"2147483648", {}},
        {"-2147483649", {}},
        {"", {}},
        {"+", {}},
        {"-", {}},
        {" 1", {}},
        {"1 ", {}},
        {"1x", {}},
        {"0x10", {}},
        {"99999999999999999999", {}},
        {"++1", {}},
        {"1.0", {}},
        {"\u0661", {}}, // Arabic-Indic digit one
    };
    for (const auto& c : cases) {
        const auto records = LsofParser::parse("p" + std::string(c.value) + "\ncx\n");
        if (c.expected) {
            ASSERT_EQ(records.size(), 1u) << c.value;
            EXPECT_EQ(records[0].pid, *c.expected) << c.value;
        } else {
            EXPECT_TRUE(records.empty()) << c.value;
        }
    }
}

TEST(LsofParser, ParentPidIsStrictSigned32) {
    const NumberCase cases[] = {
        {"-1", -1}, {"1", 1},           {"+7", 7},  {"2147483647", 2147483647},
        {"", {}},   {"2147483648", {}}, {"1 ", {}}, {"abc", {}},
    };
    for (const auto& c : cases) {
        // A bad R value leaves ppid absent but keeps the record.
        const auto records = LsofParser::parse("p1\nR" + std::string(c.value) + "\n");
        ASSERT_EQ(records.size(), 1u);
        if (c.expected)
            EXPECT_EQ(records[0].ppid, std::optional<int32_t>(int32_t(*c.expected))) << c.value;
        else
            EXPECT_EQ(records[0].ppid, std::nullopt) << c.value;
    }
}

// A uid accepts a minus only when all its digits are zero, so -000 gives 0 while -1 fails. The
// maximum is 4294967295.
TEST(LsofParser, UidIsStrictUnsigned32WithMinusOnlyBeforeZero) {
    const NumberCase cases[] = {
        {"0", 0},  {"501", 501}, {"+501", 501}, {"4294967295", 4294967295LL},
        {"-0", 0}, {"-000", 0},  {"-1", {}},    {"4294967296", {}},
        {"", {}},  {"-", {}},    {"5o1", {}},   {"\t5", {}},
    };
    for (const auto& c : cases) {
        const auto records = LsofParser::parse("p1\nu" + std::string(c.value) + "\n");
        ASSERT_EQ(records.size(), 1u);
        if (c.expected)
            EXPECT_EQ(records[0].uid, std::optional<uint32_t>(uint32_t(*c.expected))) << c.value;
        else
            EXPECT_EQ(records[0].uid, std::nullopt) << c.value;
    }
}

// The output lsof 4.95 gives for a shell sitting in a drive and a writer holding a file there.
TEST(LsofParser, RealLsofOutput) {
    // The shell's only file is its cwd with a blank access, so it writes nothing. The second
    // process opened a regular file with 'u', which counts as a write, and the space in that path
    // is kept.
    const std::string_view text = "p4242\n"
                                  "cbash\n"
                                  "R4100\n"
                                  "u1000\n"
                                  "fcwd\n"
                                  "a \n"
                                  "tDIR\n"
                                  "n/media/QT-X\n"
                                  "p4301\n"
                                  "cquorvel-test-h\n"
                                  "R4242\n"
                                  "u0\n"
                                  "f3\n"
                                  "au\n"
                                  "tREG\n"
                                  "n/media/QT-X/log file.txt\n";
    const auto records = LsofParser::parse(text);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].cwd(), "/media/QT-X");
    EXPECT_TRUE(records[0].writeFiles().empty());
    EXPECT_EQ(records[1].uid, 0u);
    EXPECT_EQ(records[1].ppid, 4242);
    ASSERT_EQ(records[1].writeFiles().size(), 1u);
    EXPECT_EQ(records[1].writeFiles()[0].path, "/media/QT-X/log file.txt");
}

// Arbitrary lines in any order: the parser never fails, keeps one record per valid `p` line and
// never keeps a file without a path.
TEST(LsofParser, ArbitraryInputKeepsInvariants) {
    // Only p1, p-7 and p+2 are valid pids. Empty, non-numeric or overflowing values are not, and a
    // line starting with NUL has no p tag.
    const std::string_view pieces[] = {
        "p1",       "p-7",   "p",    "px",          "p99999999999",
        "c",        "cname", "R",    "R2",          "u",
        "u-0",      "f",     "f3",   "fcwd",        "a",
        "a ",       "au",    "aw\t", "t",           "tREG",
        "n",        "n/m/x", "",     "\r",          "x",
        "\xff\xfe", "n\xc3", "p+2",  "u4294967296", std::string_view("\0p3", 3),
    };
    // The fixed seed makes every failing text reproducible.
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        int validProcesses = 0;
        const int lines = static_cast<int>(random() % 40);
        for (int i = 0; i < lines; ++i) {
            const auto piece = pieces[random() % std::size(pieces)];
            // Each valid p line starts its own record, even when the pid repeats, so the expected
            // count is a plain tally.
            validProcesses += piece == "p1" || piece == "p-7" || piece == "p+2";
            text += piece;
            // The last line sometimes lacks a line feed, which the parser must still read.
            if (i + 1 < lines || random() % 2)
                text += '\n';
        }
        const auto records = LsofParser::parse(text);
        ASSERT_EQ(records.size(), static_cast<size_t>(validProcesses))
            << testing::PrintToString(text);
        for (const auto& r : records)
            for (const auto& f : r.files)
                EXPECT_FALSE(f.path.empty());
    }
}

} // namespace
