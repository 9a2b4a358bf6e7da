// The sentences that name drives: one quoting style, number agreement, and a few names at most.
#include "App/Model/Sentences.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

Drive drive(const std::string& id, const std::vector<std::string>& names,
            const std::string& format = "ext4") {
    std::vector<Volume> volumes;
    for (const auto& name : names) {
        Volume v;
        v.name = name;
        v.mountPath = "/media/" + name;
        v.format = format;
        volumes.push_back(v);
    }
    return Drive(id, volumes);
}

TEST(Sentences, NamesAreQuotedOneByOneAndCountedPastAFew) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, ""},
        {{"A"}, "“A”"},
        {{"A", "B"}, "“A” and “B”"},
        {{"A", "B", "C"}, "“A”, “B”, and “C”"},
        // Counting one name would be no shorter than naming it.
        {{"A", "B", "C", "D"}, "“A”, “B”, “C”, and “D”"},
        {{"A", "B", "C", "D", "E"}, "“A”, “B”, “C”, and 2 more"},
    };
    for (const auto& [names, expected] : cases)
        EXPECT_EQ(sentences::quotedList(names, sentences::namedAtMost), expected) << expected;
}

TEST(Sentences, AgreeInNumberWithTheVolumesTheyName) {
    const Drive one = drive("sdb", {"Stick"});
    const Drive two = drive("sdc", {"Alpha", "Beta"});
    EXPECT_EQ(sentences::safeToUnplug({one}), "“Stick” is safe to unplug");
    EXPECT_EQ(sentences::safeToUnplug({two}), "“Alpha” and “Beta” are safe to unplug");
    EXPECT_EQ(sentences::safeToUnplug({one, two}),
              "“Stick”, “Alpha”, and “Beta” are safe to unplug");
    std::vector<Drive> fifteen;
    for (int i = 0; i < 15; ++i)
        fifteen.push_back(drive("sx" + std::to_string(i), {"D" + std::to_string(i)}));
    EXPECT_EQ(sentences::safeToUnplug(fifteen), "“D0”, “D1”, “D2”, and 12 more are safe to unplug");

    EXPECT_EQ(sentences::forceMessage(one, true),
              "Nothing is writing to it right now, so the risk is low. Programs still using it may "
              "lose what they have open from the drive. Only do this if you can't close them.");
    EXPECT_EQ(sentences::forceMessage(drive("sdd", {"A", "B"}, "ExFAT"), true),
              "Nothing is writing to them right now, so the risk is low. Programs still using "
              "them may lose what they have open from the drive. ExFAT drives are the least "
              "forgiving if something does write at that moment. Only do this if you can't close "
              "them.");
    EXPECT_EQ(sentences::systemCouldntEject(one, "I/O error"),
              "The system couldn't eject it: I/O error");
    EXPECT_EQ(sentences::systemCouldntEject(two, "I/O error"),
              "The system couldn't eject them: I/O error");
}

} // namespace
} // namespace quorvel
