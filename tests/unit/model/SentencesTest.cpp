// The sentences that name drives: a drive's name is its volumes' names joined as lists are and
// quoted once, each name isolated inside the sentence when it could turn the text around it.
#include "App/Model/Sentences.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Every volume gets the mount path /media/<name> and the one format given; forceMessage names that
// format when it is ExFAT.
Drive drive(const std::vector<std::string>& names, const std::string& format = "ext4") {
    std::vector<Volume> volumes;
    for (const auto& name : names) {
        Volume v;
        v.name = name;
        v.mountPath = "/media/" + name;
        v.format = format;
        volumes.push_back(v);
    }
    return Drive("sdx", volumes);
}

// U+2068 … U+2069 around a name with right-to-left letters.
std::string isolated(const std::string& name) {
    return "\u2068" + name + "\u2069";
}

TEST(Sentences, NameADriveOnceWithItsVolumesJoined) {
    struct Case {
        std::vector<std::string> volumes;
        std::string safe, couldnt, tip, details;
    };
    // Only this name is wrapped by isolated() in the expected texts; Alpha stays bare.
    const std::string hebrew = "\u05d2\u05d9\u05d1\u05d5\u05d9"; // right-to-left letters
    // The first three sentences quote the joined names once, with and between two names and commas
    // plus ", and" for three. The tooltip adds (they're on one disk) when there is more than one
    // volume, and details quotes each name on its own.
    const Case cases[] = {
        {{"Stick"},
         "“Stick” is safe to unplug",
         "Couldn't eject “Stick”",
         "Eject “Stick”",
         "“Stick”"},
        {{"Alpha", "Beta"},
         "“Alpha and Beta” are safe to unplug",
         "Couldn't eject “Alpha and Beta”",
         "Eject “Alpha and Beta” (they're on one disk)",
         "“Alpha” and “Beta”"},
        {{"A", "B", "C"},
         "“A, B, and C” are safe to unplug",
         "Couldn't eject “A, B, and C”",
         "Eject “A, B, and C” (they're on one disk)",
         "“A”, “B”, and “C”"},
        // The isolation stays inside the quotes, around the one name that needs it.
        {{"Alpha", hebrew},
         "“Alpha and " + isolated(hebrew) + "” are safe to unplug",
         "Couldn't eject “Alpha and " + isolated(hebrew) + "”",
         "Eject “Alpha and " + isolated(hebrew) + "” (they're on one disk)",
         "“Alpha” and “" + isolated(hebrew) + "”"},
        // A control character is drawn, not obeyed.
        {{"Two\nLines"},
         "“Two\u240aLines” is safe to unplug",
         "Couldn't eject “Two\u240aLines”",
         "Eject “Two\u240aLines”",
         "“Two\u240aLines”"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.safe);
        const Drive d = drive(c.volumes);
        EXPECT_EQ(sentences::safeToUnplug(d), c.safe);
        EXPECT_EQ(sentences::couldntEject(d), c.couldnt);
        EXPECT_EQ(sentences::ejectToolTip(d), c.tip);
        EXPECT_EQ(sentences::quotedVolumeNames(d), c.details);
    }
    // couldntEject also takes a bare device name and quotes it the same way.
    EXPECT_EQ(sentences::couldntEject(std::string("sdq")), "Couldn't eject “sdq”");
}

// One or two volumes give the same text, so only the flag and the format matter. true gives the
// low-risk wording, while false gives the can't-see wording, which gains an ExFAT sentence for
// that format.
TEST(Sentences, SayItOfTheDriveWhateverItsVolumes) {
    for (const auto& names : {std::vector<std::string>{"A"}, std::vector<std::string>{"A", "B"}}) {
        SCOPED_TRACE(names.size());
        EXPECT_EQ(sentences::forceMessage(drive(names), true),
                  "Nothing is writing to it right now, so the risk is low. Programs still using "
                  "it may lose what they have open from the drive. Only do this if you can't "
                  "close them.");
        EXPECT_EQ(sentences::forceMessage(drive(names, "ExFAT"), false),
                  "Quorvel can't see what is holding it, so it couldn't check for writing. "
                  "Programs still using it may lose what they have open from the drive. ExFAT "
                  "drives are the least forgiving if something does write at that moment. Only "
                  "do this if you can't close them.");
    }
    // systemCouldntEject puts the system's reason after a colon.
    EXPECT_EQ(sentences::systemCouldntEject("I/O error"),
              "The system couldn't eject it: I/O error");
}

TEST(Sentences, EjectAllSummariesNameAndCountDrives) {
    const Drive one = drive({"Stick"});
    const Drive two = drive({"Alpha", "Beta"});
    struct Case {
        const char* name;
        size_t eligible;
        std::vector<Drive> ejected;
        bool everythingWent;
        std::optional<std::string> summary;
    };
    // A full success quotes the drive's name when only one drive was eligible, and says All drives
    // when several were. A partial success lists the drives unquoted, joined by and even between
    // drives, with is for one drive and are for more. Nothing ejected gives no summary.
    const Case cases[] = {
        {"one eligible drive of two volumes", 1, {two}, true, "“Alpha and Beta” is safe to unplug"},
        {"one eligible drive of one volume", 1, {one}, true, "“Stick” is safe to unplug"},
        {"all of several", 2, {one, two}, true, "All drives are safe to unplug"},
        {"one drive of two volumes went", 2, {two}, false, "Alpha and Beta is safe to unplug"},
        {"two drives went", 3, {one, two}, false, "Stick and Alpha and Beta are safe to unplug"},
        {"none went", 2, {}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sentences::ejectAllSummary(c.eligible, c.ejected, c.everythingWent), c.summary);
    }
}

} // namespace
} // namespace quorvel
