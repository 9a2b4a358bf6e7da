/*
 * Tests the static pieces of CLI: run's exit codes and output streams for help and usage, mapping
 * mount paths and folders to the drives of a fixed machine, resolving typed paths as a shell
 * would, de-duplicating eject-all targets, printing batch outcomes, choosing which holders block
 * or get closed, and the helper sub-commands. machine is built once from three volumes, two on
 * disk sdb and one on sdc, so "A and B" is one drive with two volumes. The helper test uses a fake
 * registry and a transport that never connects, so no service manager or helper process is
 * involved.
 */
#include "App/Cli/CLI.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using namespace quorvel;

namespace {

// Sets only name, mount path and disk name. Drive::group groups volumes by that disk name.
Volume volume(std::string name, std::string mountPath, std::string disk) {
    Volume v;
    v.name = std::move(name);
    v.mountPath = std::move(mountPath);
    v.physicalDiskBSDName = std::move(disk);
    return v;
}

// Grouping yields machine[0] with id "sdb", holding A and B, and machine[1] with id "sdc", holding
// C.
const std::vector<Drive> machine = Drive::group({
    volume("A", "/media/A", "sdb"),
    volume("B", "/media/B", "sdb"),
    volume("C", "/media/u/C", "sdc"),
});

// Builds a holder with only the fields that blockers, toClose and notChosen are tested on.
Assessment assessment(int32_t pid, HolderCategory category, HolderAction action, bool owned) {
    Assessment a;
    a.holder.process.pid = pid;
    a.category = category;
    a.action = action;
    a.isOwnedByUser = owned;
    return a;
}

// Lists are compared by id(). The expectations show that it equals the pid set by assessment.
std::vector<int32_t> pids(const std::vector<Assessment>& list) {
    std::vector<int32_t> out;
    for (const auto& a : list)
        out.push_back(a.id());
    return out;
}

} // namespace

// A bad command writes the usage to err, writes nothing to out, and returns usageOrFailure. Help
// returns done and writes the very same text to out.
TEST(CliRun, HelpPrintsTheUsageErrorsTextOnStandardOutput) {
    std::ostringstream usageOut, usageErr;
    EXPECT_EQ(CLI::run({"frobnicate"}, usageOut, usageErr), CLI::usageOrFailure);
    EXPECT_EQ(usageOut.str(), "");
    ASSERT_NE(usageErr.str(), "");
    for (const std::string word : {"--help", "-h"}) {
        std::ostringstream out, err;
        EXPECT_EQ(CLI::run({word}, out, err), CLI::done) << word;
        EXPECT_EQ(out.str(), usageErr.str()) << word;
        EXPECT_EQ(err.str(), "") << word;
    }
}

TEST(CliDriveOf, FindsTheDriveOrStandsAlone) {
    // Compared as paths: a trailing "/" or a "." component is the same mount path.
    for (const std::string path : {"/media/B", "/media/B/", "/media/./B", "/media//B//"})
        EXPECT_EQ(CLI::driveOf(path, machine).id, "sdb") << path;
    // A drive is found by any one of its volumes' mount paths.
    EXPECT_EQ(CLI::driveOf("/media/u/C", machine).id, "sdc");

    // given is the typed path, path is the expected id and mount path, and name is the expected
    // volume name.
    struct Case {
        std::string given, path, name;
    };
    // Not a drive of the machine (a prefix or a folder below it is not the mount path).
    for (const auto& c : std::vector<Case>{{"/media/Gone", "/media/Gone", "Gone"},
                                           {"/media/Gone/", "/media/Gone", "Gone"},
                                           {"/media", "/media", "media"},
                                           {"/media/u/C/sub", "/media/u/C/sub", "sub"},
                                           {"/", "/", "/"},
                                           {"", "", ""}}) {
        // A path that is no mount becomes a stand-alone drive whose id is the normalised path. Its
        // one volume has only name and mountPath set, the name being the last component, "/" for
        // the root, or empty.
        const Drive d = CLI::driveOf(c.given, machine);
        EXPECT_EQ(d.id, c.path);
        ASSERT_EQ(d.volumes.size(), 1u);
        Volume expected;
        expected.name = c.name;
        expected.mountPath = c.path;
        EXPECT_EQ(d.volumes[0], expected) << c.given;
    }
}

// A folder names the drives mounted inside it, compared by whole path components.
TEST(CliDriveOf, DrivesBelowAFolder) {
    // Returns the drive ids in the order drivesBelow returns them.
    const auto names = [](const std::vector<Drive>& drives) {
        std::vector<std::string> out;
        for (const auto& d : drives)
            out.push_back(d.id);
        return out;
    };
    // "/med" matches nothing because components are compared whole. A mount path is not below
    // itself, so "/media/u/C" and "/media/A" give no drives.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"/media", {"sdb", "sdc"}},
        {"/", {"sdb", "sdc"}},
        {"/media/u", {"sdc"}},
        {"/media/u/C", {}},
        {"/media/A", {}},
        {"/med", {}},
        {"/tmp", {}},
    };
    for (const auto& [folder, ids] : cases)
        EXPECT_EQ(names(CLI::drivesBelow(folder, machine)), ids) << folder;
}

// Paths are read as the shell reads them: against the working folder, links followed, a trailing
// slash accepted; a path that leads nowhere is only made absolute.
TEST(CliDriveOf, PathsAreResolvedAsTheShellDoes) {
    // The pid in the folder name keeps concurrent test runs from sharing a folder.
    const auto base = std::filesystem::temp_directory_path() /
                      ("quorvel-cli-paths-" + std::to_string(::getpid()));
    std::filesystem::create_directories(base / "media" / "Stick");
    // One link is absolute and one relative; "rel" resolves against the folder that holds the
    // link, so "rel/Stick" reaches the same place.
    std::filesystem::create_directory_symlink(base / "media" / "Stick", base / "stick");
    std::filesystem::create_directory_symlink("media", base / "rel");
    // The temp folder may itself sit behind a link, so the expected paths are built from its
    // canonical form.
    const auto real = std::filesystem::canonical(base).string();
    const auto before = std::filesystem::current_path();
    // This changes the working folder for the whole process, which relative paths are resolved
    // against; it is restored after the cases.
    std::filesystem::current_path(base);
    // "stick/.." gives real + "/media" because the link is followed before ".." applies.
    // "media/Stik" and "Gone/x/" do not exist, so they are only made absolute and their trailing
    // slash is dropped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"media/Stick", real + "/media/Stick"},
        {"media/Stick/", real + "/media/Stick"},
        {"./media//Stick/.", real + "/media/Stick"},
        {"stick", real + "/media/Stick"},
        {"stick/", real + "/media/Stick"},
        {"rel/Stick", real + "/media/Stick"},
        {"stick/..", real + "/media"},
        {"media/Stik", real + "/media/Stik"},
        {"Gone/x/", real + "/Gone/x"},
        {"/tmp/", std::filesystem::canonical("/tmp").string()},
        {"", ""},
    };
    for (const auto& [typed, path] : cases)
        EXPECT_EQ(CLI::resolvedPath(typed), path) << typed;
    std::filesystem::current_path(before);
    std::filesystem::remove_all(base);
}

TEST(CliEjectAll, OneDrivePerDiskInTheOrderGiven) {
    // The lookup is passed in as a function. "/media/A/" maps to sdb, which is already taken from
    // "/media/B", and both "Gone" spellings map to one stand-alone id, so each is kept once, at
    // its first position.
    const auto resolved =
        CLI::resolveDrives({"/media/u/C", "/media/B", "/media/A/", "/media/Gone", "/media/Gone/"},
                           [](const std::string& path) { return CLI::driveOf(path, machine); });
    std::vector<std::string> ids;
    for (const auto& d : resolved)
        ids.push_back(d.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"sdc", "sdb", "/media/Gone"}));
}

// printOutcome returns 1 unless every drive ejected. A drive in ejected prints "ejected", one in
// busy prints "busy", and one in failed prints its message.
TEST(CliEjectAll, OneLinePerDriveAndTheCode) {
    const std::vector<Drive> drives = {machine[0], machine[1],
                                       CLI::driveOf("/media/Gone", machine)};
    BatchEject::Outcome outcome;
    outcome.order = {"sdb", "sdc", "/media/Gone"};
    outcome.ejected = {"sdb"};
    std::ostringstream out;
    EXPECT_EQ(CLI::printOutcome(drives, outcome, out), 1);
    // A drive with no recorded answer counts as failed with an empty message.
    EXPECT_EQ(out.str(), "ejected\tA and B\nfailed\tC\t\nfailed\tGone\t\n");

    outcome.ejected = {"sdb", "/media/Gone"};
    // The pid given to busy does not appear on the line.
    outcome.busy.emplace("sdc", EjectResult::busy(42));
    out.str("");
    EXPECT_EQ(CLI::printOutcome(drives, outcome, out), 1);
    EXPECT_EQ(out.str(), "ejected\tA and B\nbusy\tC\nejected\tGone\n");

    // What holds a busy drive, and how far its eject got, follow its line as comments.
    EjectResult partial = EjectResult::busy();
    // Each hold is printed as a "#" comment, starting with a capital letter and ending with a full
    // stop.
    partial.holds = {"it is still mounted in the private view of sh (pid 9)"};
    partial.unmounted = {"/media/C1"};
    partial.stillMounted = {"/media/C2"};
    outcome.busy.insert_or_assign("sdc", partial);
    out.str("");
    CLI::printOutcome(drives, outcome, out);
    EXPECT_EQ(out.str(), "ejected\tA and B\nbusy\tC\n"
                         "# It is still mounted in the private view of sh (pid 9).\n"
                         "# Unmounted: /media/C1.\n# Still mounted: /media/C2.\nejected\tGone\n");

    outcome.busy.clear();
    outcome.ejected = {"sdb", "sdc", "/media/Gone"};
    out.str("");
    // All three ejected, so the code is 0.
    EXPECT_EQ(CLI::printOutcome(drives, outcome, out), 0);

    outcome.ejected = {"sdb", "sdc"};
    // The failure message has its line break turned into a space so the line keeps three fields.
    outcome.failed["/media/Gone"] = "Error: no such\ndevice";
    out.str("");
    EXPECT_EQ(CLI::printOutcome(drives, outcome, out), 1);
    EXPECT_EQ(out.str(), "ejected\tA and B\nejected\tC\nfailed\tGone\tError: no such device\n");
}

TEST(CliEject, WhatBlocksAndWhatIsClosed) {
    using C = HolderCategory;
    using A = HolderAction;
    // Pid 4 is safe but owned by another user; pid 6 asks but has no action; pid 7 waits. None of
    // them is ever chosen below.
    const std::vector<Assessment> found = {
        assessment(1, C::block, A::none, true), assessment(2, C::self, A::none, true),
        assessment(3, C::safe, A::term, true),  assessment(4, C::safe, A::hup, false),
        assessment(5, C::ask, A::quit, true),   assessment(6, C::ask, A::none, true),
        assessment(7, C::wait, A::wait, true),  assessment(8, C::ask, A::wexelStop, true),
    };
    // Both block and self holders count as blockers.
    EXPECT_EQ(pids(CLI::blockers(found)), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(pids(CLI::toClose(found, false, false)), (std::vector<int32_t>{}));
    // closeSafe picks safe holders owned by the user. closeAsk picks ask holders with an action
    // other than none.
    EXPECT_EQ(pids(CLI::toClose(found, true, false)), (std::vector<int32_t>{3}));
    EXPECT_EQ(pids(CLI::toClose(found, false, true)), (std::vector<int32_t>{5, 8}));
    EXPECT_EQ(pids(CLI::toClose(found, true, true)), (std::vector<int32_t>{3, 5, 8}));

    // Closable holders the options leave out are said as such; what may not be closed goes to
    // the resolver, which says so.
    EXPECT_EQ(pids(CLI::notChosen(found, false, false)), (std::vector<int32_t>{3, 5, 8}));
    // notChosen is exactly the closable holders that the given flags leave out of toClose.
    EXPECT_EQ(pids(CLI::notChosen(found, true, false)), (std::vector<int32_t>{5, 8}));
    EXPECT_EQ(pids(CLI::notChosen(found, false, true)), (std::vector<int32_t>{3}));
    EXPECT_EQ(pids(CLI::notChosen(found, true, true)), (std::vector<int32_t>{}));

    // Another user's safe holder becomes closable once the helper may end it.
    auto other = assessment(9, C::safe, A::term, false);
    other.helperMayEnd = true;
    EXPECT_EQ(pids(CLI::toClose({other}, true, false)), (std::vector<int32_t>{9}));
}

namespace {

// The service manager as the test sets it: the state it reports and what switching answers.
class FakeRegistry : public HelperConnection::Registry {
public:
    HelperConnection::State current = HelperConnection::State::off;
    HelperConnection::State afterEnable = HelperConnection::State::on;
    std::optional<std::string> enableError, disableError;

    HelperConnection::State state() const override { return current; }
    std::optional<std::string> enable() override {
        current = afterEnable;
        return enableError;
    }
    std::optional<std::string> disable() override {
        if (!disableError)
            current = HelperConnection::State::off;
        return disableError;
    }
};

// No helper to reach: every request gets its fallback at once.
class NoTransport : public HelperConnection::Transport {
public:
    // A null channel stands for no helper that can be reached.
    std::shared_ptr<HelperConnection::Channel> open() override { return nullptr; }
};

} // namespace

// The calls run in sequence against one registry, so each expectation depends on the state left by
// the calls before it.
TEST(CliHelper, RegistrationStatesAndCodes) {
    using State = HelperConnection::State;
    using Sub = CliCommand::HelperSub;
    const auto registry = std::make_shared<FakeRegistry>();
    const HelperConnection connection({std::make_shared<NoTransport>(), registry, {}});
    // Runs a sub-command with no test mount, then checks both the printed text and the exit code.
    const auto helper = [&](Sub sub, std::string expected, int code) {
        std::ostringstream out;
        EXPECT_EQ(CLI::helper(connection, sub, std::nullopt, out), code) << expected;
        EXPECT_EQ(out.str(), expected);
    };

    helper(Sub::status, "off\n", 0);
    helper(Sub::registerHelper, "on\n", 0);
    helper(Sub::status, "on\n", 0);
    helper(Sub::unregisterHelper, "off\n", 0);

    registry->disableError = "Not authorized";
    registry->current = State::on;
    // A failure prints the state word "failed", then a tab and the registry's error, and returns
    // 2.
    helper(Sub::unregisterHelper, "failed\tNot authorized\n", 2);

    // The state after a registration decides, also when the registration reported an error.
    registry->afterEnable = State::unavailable;
    registry->enableError = "Error getting authority:\nno bus";
    // The error's line break becomes a space. The code is 2 because the state is not on.
    helper(Sub::registerHelper, "unavailable\tError getting authority: no bus\n", 2);
    registry->afterEnable = State::on;
    helper(Sub::registerHelper, "on\tError getting authority: no bus\n", 0);

    // Version and selftest need the helper itself. With no channel each prints its fallback text
    // and returns 2.
    helper(Sub::version, "no answer\n", 2);
    helper(Sub::selftest, "no answer from the helper\n", 2);
}
