#include "Core/HolderCollector.h"

#include "Shared/LsofParser.h"
#include "Shared/Utf8.h"
#include "tests/support/FakeProcessInspector.h"
#include "tests/support/TestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <unistd.h>

using namespace quorvel;

namespace {

constexpr int32_t own = 4242;

ProcessDetails live(int32_t pid) {
    ProcessDetails d;
    d.pid = pid;
    d.name = "live" + std::to_string(pid);
    d.uid = 501;
    d.ppid = 1;
    d.startTime = 1700000000000000ull + pid;
    return d;
}

// lsof field output of `count` processes in a scrambled pid order, each with a file; every pid
// appears a second time further on (that record must lose), the own pid in between, and one path
// that is not valid UTF-8.
std::string output(int count) {
    std::string text;
    const auto record = [&](int32_t pid, const std::string& tag) {
        text += "p" + std::to_string(pid) + "\nc" + tag + std::to_string(pid) +
                "\nR1\nu501\nfcwd\na \ntDIR\nn/m\nf3\nar\ntREG\nn/m/" + tag + "\xff.txt\n";
    };
    for (int i = 0; i < count; ++i)
        record(100 + (i * 37) % count, "first");
    record(own, "me");
    for (int i = 0; i < count; ++i)
        record(100 + i, "second");
    return text;
}

std::shared_ptr<FakeProcessInspector> inspectorFor(int count) {
    auto inspector = std::make_shared<FakeProcessInspector>();
    for (int i = 0; i < count; ++i)
        if ((100 + i) % 5) // every fifth is gone
            inspector->set(live(100 + i));
    return inspector;
}

std::vector<Holder> collect(const std::shared_ptr<const ProcessInspecting>& inspector,
                            std::string_view text, size_t seed, bool whole = true) {
    HolderCollector collector(inspector, own);
    std::mt19937 random(static_cast<unsigned>(seed));
    while (!text.empty()) {
        // Pieces of 1 byte up to a few records, cut anywhere (inside a line too).
        const size_t size = std::min<size_t>(text.size(), 1 + random() % (seed % 2 ? 7 : 400));
        collector.feed(text.substr(0, size));
        text.remove_prefix(size);
    }
    return collector.finish(whole, std::nullopt);
}

} // namespace

// However the output arrives, the holders are those of the whole text: in order of each pid's
// first record, the first record winning, the own pid left out, facts or lsof's fallback.
TEST(HolderCollector, PiecesInAnySizeGiveTheHoldersOfTheWholeText) {
    constexpr int count = 120;
    const auto inspector = inspectorFor(count);
    const std::string text = output(count);

    std::vector<Holder> expected;
    {
        HolderCollector whole(inspector, own);
        whole.add(LsofParser::parse(repairUtf8(text)));
        expected = whole.finish(true, std::nullopt);
    }
    ASSERT_EQ(expected.size(), static_cast<size_t>(count));
    EXPECT_EQ(expected.front().id(), 100);
    EXPECT_EQ(expected.front().process.command, "first100");
    EXPECT_EQ(expected.front().process.files.at(1).path, "/m/first\uFFFD.txt");
    for (const auto& holder : expected)
        EXPECT_EQ(holder.details.name,
                  holder.id() % 5 ? "live" + std::to_string(holder.id()) : holder.process.command);

    for (size_t seed = 0; seed < 6; ++seed)
        EXPECT_EQ(collect(inspector, text, seed), expected) << "seed " << seed;
}

TEST(HolderCollector, FactsOfEachPidAreReadOnceAndBeforeTheEnd) {
    constexpr int count = 64;
    const auto inspector = inspectorFor(count);
    HolderCollector collector(inspector, own);
    const std::string text = output(count);
    // The first half holds the first record of every pid; nothing is finished yet.
    collector.feed(std::string_view(text).substr(0, text.size() / 2));
    EXPECT_TRUE(quorvel::test::waitFor(10, [&] { return inspector->calls() > 0; }));
    collector.feed(std::string_view(text).substr(text.size() / 2));
    EXPECT_EQ(collector.finish(true, std::nullopt).size(), static_cast<size_t>(count));
    EXPECT_EQ(inspector->calls(), count);
}

TEST(HolderCollector, UnterminatedLastLineCountsOnlyInAWholeOutput) {
    const auto inspector = inspectorFor(0);
    const std::string cut = "p7\ncone\nf3\nar\ntREG\nn/m/a\nf4\nar\ntREG\nn/m/half-wri";
    const auto whole = collect(inspector, cut, 1, true);
    ASSERT_EQ(whole.size(), 1u);
    ASSERT_EQ(whole[0].process.files.size(), 2u);
    EXPECT_EQ(whole[0].process.files[1].path, "/m/half-wri");

    const auto cutShort = collect(inspector, cut, 1, false);
    ASSERT_EQ(cutShort.size(), 1u);
    EXPECT_EQ(cutShort[0].process.files.size(), 1u);

    // A last "p" line without its line feed is a record of its own when the output is whole.
    EXPECT_EQ(collect(inspector, "p7\ncone\np8", 0, true).size(), 2u);
    EXPECT_EQ(collect(inspector, "p7\ncone\np8", 0, false).size(), 1u);
    EXPECT_TRUE(collect(inspector, "", 0, true).empty());
    EXPECT_TRUE(collect(inspector, "junk\nbefore\n", 0, true).empty());
}

TEST(HolderCollector, DissenterIsAppendedOnlyWhenLsofMissedIt) {
    auto inspector = inspectorFor(0);
    inspector->set(live(30));
    inspector->set(live(own));
    for (const auto& [text, dissenter, expected] :
         std::vector<std::tuple<std::string, int32_t, std::vector<int32_t>>>{
             {"p7\n", 30, {7, 30}},
             {"p30\n", 30, {30}},
             {"p7\n", 31, {7}}, // no facts: not reported
             {"p7\n", 0, {7}},
             {"p" + std::to_string(own) + "\n", own, {own}}, // the own-pid rule is for lsof's
         }) {
        HolderCollector collector(inspector, own);
        collector.feed(text);
        std::vector<int32_t> pids;
        for (const auto& holder : collector.finish(true, dissenter))
            pids.push_back(holder.id());
        EXPECT_EQ(pids, expected) << text << " " << dissenter;
    }
}

TEST(HolderCollector, WithoutInspectorEveryHolderKeepsWhatLsofTold) {
    HolderCollector collector(nullptr, own);
    collector.feed("p9\ncgone\n");
    const auto holders = collector.finish(true, 9);
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].details.name, "gone");
    EXPECT_EQ(holders[0].details.ppid, 1);
    EXPECT_EQ(holders[0].details.uid, 0u);
}

// A printed name that can mean two is the one the process's own link gives; without a link that
// tells, the one that exists; with neither, the carets as lsof printed them.
TEST(HolderCollector, NamesThatCanMeanTwoAreTheOnesThatExist) {
    quorvel::test::TempDir dir;
    const std::string d = dir.path();
    const std::string control = d + "/a\x02"
                                    "b",
                      caret = d + "/Q^Report";
    for (const auto& path : {control, caret, d + "/both^Bx", d + "/both\x02x"})
        ASSERT_TRUE(std::ofstream(path)) << path;

    auto inspector = inspectorFor(0);
    inspector->set(live(7));
    // Both readings exist: only the link tells, and it names the one with the control byte.
    inspector->setFileTarget(7, "5", d + "/both\x02x");
    // A link that is not one of the names lsof's text can mean is another file: not taken.
    inspector->setFileTarget(7, "6", d + "/elsewhere");
    const std::string text = "p7\ncx\n"
                             "f3\nar\ntREG\nn" +
                             d +
                             "/a^Bb\n"
                             "f4\nar\ntREG\nn" +
                             d +
                             "/Q^Report\n"
                             "f5\nar\ntREG\nn" +
                             d +
                             "/both^Bx\n"
                             "f6\nar\ntREG\nn" +
                             d +
                             "/gone^Bx\n"
                             "fcwd\ntDIR\nn" +
                             d + "/nowhere^A\n";
    for (const bool withInspector : {true, false}) {
        HolderCollector collector(withInspector ? inspector : nullptr, own);
        collector.feed(text);
        const auto holders = collector.finish(true, std::nullopt);
        ASSERT_EQ(holders.size(), 1u);
        std::vector<std::string> paths;
        for (const auto& f : holders[0].process.files)
            paths.push_back(f.path);
        EXPECT_EQ(paths, (std::vector<std::string>{
                             control, caret, withInspector ? d + "/both\x02x" : d + "/both^Bx",
                             d + "/gone^Bx", d + "/nowhere^A"}))
            << withInspector;
    }
}
