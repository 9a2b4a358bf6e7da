/*
 * Checks BatchEject::run with a scripted Ejecting that answers each drive by its id and records
 * how it was asked. One test feeds five drives covering ejected, busy with and without a holder,
 * failed and not-mounted results, then compares the whole Outcome, the run order of busy ids and
 * the calls made; the other checks that an empty request yields an empty Outcome and no calls.
 */
#include "Core/BatchEject.h"

#include <gtest/gtest.h>
#include <map>

namespace quorvel {
namespace {

// Answers each drive by its id and records the calls.
class ScriptedEjector : public Ejecting {
public:
    explicit ScriptedEjector(std::map<std::string, EjectResult> answers)
        : answers_(std::move(answers)) {}
    // answers_.at throws for an id missing from the map, so every drive a test passes must have an
    // answer.
    EjectResult eject(const Drive& drive, bool force) override {
        calls.push_back({drive.id, force ? "force" : "eject"});
        return answers_.at(drive.id);
    }
    EjectResult ejectUnattended(const Drive& drive) override {
        calls.push_back({drive.id, "unattended"});
        return answers_.at(drive.id);
    }
    // One pair per call: the drive id and "eject", "force" or "unattended".
    std::vector<std::pair<std::string, std::string>> calls;

private:
    std::map<std::string, EjectResult> answers_;
};

// One volume named after the drive and mounted at /media/<id>; every other field is left empty,
// zero or false.
Drive driveWithId(const std::string& id) {
    return Drive(id, {Volume{id, "/media/" + id, {}, {}, {}, 0, "", false}});
}

TEST(BatchEject, SortsEachDriveByItsResultAndKeepsTheOrder) {
    ScriptedEjector ejector({{"sdc", EjectResult::ejected()},
                             {"sdb", EjectResult::busy(412, "/usr/bin/vim")},
                             {"sdd", EjectResult::failed("Input/output error")},
                             {"sde", EjectResult::notMounted()},
                             {"sda", EjectResult::busy()}});
    const auto outcome =
        BatchEject::run({driveWithId("sdc"), driveWithId("sdb"), driveWithId("sdd"),
                         driveWithId("sde"), driveWithId("sda")},
                        ejector);

    BatchEject::Outcome expected;
    // A notMounted result counts among the ejected ids, next to sdc, not as a failure.
    expected.ejected = {"sdc", "sde"};
    expected.busy.insert_or_assign("sdb", EjectResult::busy(412, "/usr/bin/vim"));
    expected.busy.insert_or_assign("sda", EjectResult::busy());
    expected.failed = {{"sdd", "Input/output error"}};
    expected.order = {"sdc", "sdb", "sdd", "sde", "sda"};
    EXPECT_EQ(outcome, expected);
    // Busy ids in run order, not in key order.
    EXPECT_EQ(outcome.busyIDs(), (std::vector<std::string>{"sdb", "sda"}));
    // One after another, never forced, never with a password prompt (nobody asked for each), none
    // skipped after a busy or failed drive.
    EXPECT_EQ(ejector.calls,
              (std::vector<std::pair<std::string, std::string>>{{"sdc", "unattended"},
                                                                {"sdb", "unattended"},
                                                                {"sdd", "unattended"},
                                                                {"sde", "unattended"},
                                                                {"sda", "unattended"}}));
}

TEST(BatchEject, EmptyRequestGivesAnEmptyOutcome) {
    ScriptedEjector ejector({});
    const auto outcome = BatchEject::run({}, ejector);
    EXPECT_EQ(outcome, BatchEject::Outcome{});
    EXPECT_TRUE(outcome.busyIDs().empty());
    EXPECT_TRUE(ejector.calls.empty());
}

} // namespace
} // namespace quorvel
