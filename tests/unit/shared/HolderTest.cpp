/*
 * Tests the value types that describe processes holding files. It checks which descriptor texts
 * and access letters an OpenFile treats as presence-only or as writing. It checks how an
 * LsofProcess sorts its files and derives a working directory from whatever its file list holds at
 * the moment. It also checks which name ProcessDetails shows, and that a Holder and an Assessment
 * both take their identity from the lsof record's pid. Finally, it checks when an assessment
 * counts as closable and that category and action texts convert both ways exactly.
 */
#include "Shared/Holder.h"

#include <gtest/gtest.h>
#include <unordered_set>

using namespace quorvel;

namespace {

// Only the exact lowercase texts cwd, rtd and txt mark a presence-only entry, so a change of case,
// any padding, a numeric descriptor, mem or the empty text all give false.
TEST(OpenFile, PresenceOnlyIsExactFdText) {
    const std::pair<const char*, bool> cases[] = {
        {"cwd", true},   {"rtd", true},   {"txt", true}, {"CWD", false}, {"Cwd", false},
        {"cwd ", false}, {" cwd", false}, {"4", false},  {"mem", false}, {"", false},
    };
    for (const auto& [fd, presence] : cases)
        EXPECT_EQ(OpenFile(fd, "DIR", "/media/A").isPresenceOnly(), presence) << '"' << fd << '"';
}

// An absent access (nullopt) is not a write, and neither is an uppercase W, so the check is on the
// exact letters 'w' and 'u'.
TEST(OpenFile, OnlyWriteAndUpdateAccessAreWrites) {
    const std::pair<std::optional<char>, bool> cases[] = {
        {'w', true}, {'u', true}, {'r', false}, {'W', false}, {' ', false}, {std::nullopt, false},
    };
    for (const auto& [access, write] : cases)
        EXPECT_EQ(OpenFile("4", access, "REG", "/p").isWrite(), write) << access.value_or('-');
}

// Each variant differs from base in exactly one of the four fields: fd, access, absence of access,
// type or path.
TEST(OpenFile, EqualityAndHashCoverAllFields) {
    const OpenFile base("4", 'r', "REG", "/p");
    const OpenFile variants[] = {
        OpenFile("5", 'r', "REG", "/p"),          OpenFile("4", 'w', "REG", "/p"),
        OpenFile("4", std::nullopt, "REG", "/p"), OpenFile("4", 'r', "DIR", "/p"),
        OpenFile("4", 'r', "REG", "/q"),
    };
    // Two equal values collapse to one element, so equal OpenFiles must hash alike.
    std::unordered_set<OpenFile> set{base, OpenFile("4", 'r', "REG", "/p")};
    EXPECT_EQ(set.size(), 1u);
    for (const auto& v : variants) {
        EXPECT_NE(v, base);
        set.insert(v);
    }
    // 1 + 5 = 6 shows that a change in any single field makes a distinct element.
    EXPECT_EQ(set.size(), 6u);
}

// The cwd entry has access 'w' and txt has 'r', yet neither shows up in either list, so
// presence-only entries are left out of both. The entry with no access counts as a read, and each
// list keeps the order of files.
TEST(LsofProcess, SplitsFilesIntoWritesAndReadsInOrder) {
    const LsofProcess p(1, "x", 501u, std::nullopt,
                        {
                            OpenFile("cwd", 'w', "DIR", "/media/A"),
                            OpenFile("4", std::nullopt, "REG", "/media/A/noaccess"),
                            OpenFile("5", 'u', "REG", "/media/A/update"),
                            OpenFile("6", 'r', "REG", "/media/A/read"),
                            OpenFile("txt", 'r', "REG", "/media/A/prog"),
                            OpenFile("7", 'w', "REG", "/media/A/write"),
                        });
    const auto paths = [](const std::vector<OpenFile>& files) {
        std::vector<std::string> out;
        for (const auto& f : files)
            out.push_back(f.path);
        return out;
    };
    EXPECT_EQ(paths(p.writeFiles()),
              (std::vector<std::string>{"/media/A/update", "/media/A/write"}));
    EXPECT_EQ(paths(p.readFiles()),
              (std::vector<std::string>{"/media/A/noaccess", "/media/A/read"}));
    EXPECT_EQ(p.cwd(), "/media/A");
}

// The first presence-only entry wins whatever its kind: txt comes before cwd here, so the result
// is /m/prog.
TEST(LsofProcess, CwdIsFirstPresenceOnlyEntry) {
    LsofProcess p(1, "x", std::nullopt, std::nullopt,
                  {OpenFile("4", "REG", "/m/f"), OpenFile("txt", "REG", "/m/prog"),
                   OpenFile("cwd", "DIR", "/m")});
    EXPECT_EQ(p.cwd(), "/m/prog");
    // "CWD" is not presence-only, so no entry qualifies and the result is nullopt.
    p.files = {OpenFile("4", "REG", "/m/f"), OpenFile("CWD", "DIR", "/m")};
    EXPECT_EQ(p.cwd(), std::nullopt);
    // Derived values follow a replaced field.
    p.files.push_back(OpenFile("rtd", "DIR", "/m/root"));
    EXPECT_EQ(p.cwd(), "/m/root");
}

// Equality covers the order of files, the fourth constructor argument (ppid) and the third (uid).
// A constructor without them leaves ppid absent.
TEST(LsofProcess, EqualityComparesFilesInOrder) {
    const OpenFile a("3", "REG", "/a"), b("4", "REG", "/b");
    const LsofProcess p(1, "x", 0u, 1, {a, b});
    EXPECT_EQ(p, LsofProcess(1, "x", 0u, 1, {a, b}));
    EXPECT_NE(p, LsofProcess(1, "x", 0u, 1, {b, a}));
    EXPECT_NE(p, LsofProcess(1, "x", 0u, std::nullopt, {a, b}));
    EXPECT_NE(p, LsofProcess(1, "x", std::nullopt, 1, {a, b}));
    EXPECT_EQ(LsofProcess(1, "x", 0u).ppid, std::nullopt);
}

// displayName returns appName whenever it is set, even to the empty text, and falls back to name
// only while appName is nullopt.
TEST(ProcessDetails, DisplayNamePrefersAppNameEvenWhenEmpty) {
    ProcessDetails d;
    d.name = "firefox-bin";
    EXPECT_EQ(d.displayName(), "firefox-bin");
    d.appName = "Firefox";
    EXPECT_EQ(d.displayName(), "Firefox");
    d.appName = "";
    EXPECT_EQ(d.displayName(), "");
}

// details.pid is set to a different value to show that id() reads process.pid only.
TEST(Holder, IdentityIsPid) {
    Holder h{LsofProcess(42, "x", 0u), ProcessDetails{}, false};
    h.details.pid = 7; // the record's pid decides
    EXPECT_EQ(h.id(), 42);
}

// Every assessment built here has pid 9, so ids match regardless of the other arguments.
Assessment assessment(HolderCategory category, HolderAction action, bool owned, bool helper) {
    Assessment a;
    a.holder.process.pid = 9;
    a.category = category;
    a.action = action;
    a.isOwnedByUser = owned;
    a.helperMayEnd = helper;
    return a;
}

// A holder is closable only when the user owns it or the helper may end it, the category is safe
// or ask, and the action is hup, term, quit or wexelStop.
TEST(Assessment, ClosableNeedsPermissionCategoryAndClosingAction) {
    using C = HolderCategory;
    using A = HolderAction;
    for (C c : allHolderCategories) {
        for (A a : {A::hup, A::term, A::quit, A::wexelStop, A::wait, A::none, A::spotlightOff}) {
            const bool categoryAllows = c == C::safe || c == C::ask;
            const bool actionCloses =
                a == A::hup || a == A::term || a == A::quit || a == A::wexelStop;
            // Bit 0 of who is ownership and bit 1 is helper permission, so 0..3 covers all four
            // combinations.
            for (int who = 0; who < 4; ++who) {
                const bool owned = who & 1, helper = who & 2;
                EXPECT_EQ(assessment(c, a, owned, helper).isClosable(),
                          (owned || helper) && categoryAllows && actionCloses)
                    << rawText(c) << ' ' << rawText(a) << ' ' << owned << helper;
            }
        }
    }
    // Example: ask with term but neither owner nor helper gives false; adding the helper alone
    // makes it true.
    EXPECT_FALSE(assessment(C::ask, A::term, false, false).isClosable());
    EXPECT_TRUE(assessment(C::ask, A::term, false, true).isClosable());
    EXPECT_FALSE(assessment(C::safe, A::spotlightOff, true, true).isClosable());
}

// Both ids come from pid 9, while equality also weighs category, action, permissions and title.
TEST(Assessment, IdentityIsPidWhateverElseDiffers) {
    auto a = assessment(HolderCategory::safe, HolderAction::hup, true, false);
    auto b = assessment(HolderCategory::block, HolderAction::none, false, false);
    b.title = "other";
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a, b);
}

// allHolderCategories must list exactly these five texts in this order. Parsing neither folds case
// nor trims blanks.
TEST(HolderCategory, RawTextsRoundTripInDeclarationOrder) {
    const std::string_view raw[] = {"safe", "ask", "wait", "block", "self"};
    ASSERT_EQ(std::size(allHolderCategories), std::size(raw));
    for (size_t i = 0; i < std::size(raw); ++i) {
        EXPECT_EQ(rawText(allHolderCategories[i]), raw[i]);
        EXPECT_EQ(holderCategoryFromRaw(raw[i]), allHolderCategories[i]);
    }
    for (std::string_view bad : {"Safe", "SAFE", "safe ", "", "unknown"})
        EXPECT_EQ(holderCategoryFromRaw(bad), std::nullopt) << bad;
}

// Two-word actions have hyphenated raw texts, which differ from their camelCase case names, and
// holderActionFromRaw rejects those case names.
TEST(HolderAction, RawTextsRoundTripAndCaseNamesAreNotRaw) {
    using A = HolderAction;
    const std::pair<A, std::string_view> cases[] = {
        {A::hup, "hup"},
        {A::term, "term"},
        {A::quit, "quit"},
        {A::wexelStop, "wexel-stop"},
        {A::wait, "wait"},
        {A::none, "none"},
        {A::spotlightOff, "spotlight-off"},
    };
    for (const auto& [action, raw] : cases) {
        EXPECT_EQ(rawText(action), raw);
        EXPECT_EQ(holderActionFromRaw(raw), action);
    }
    for (std::string_view bad : {"wexelStop", "Wexel-stop", "spotlightOff", "HUP", "", "kill"})
        EXPECT_EQ(holderActionFromRaw(bad), std::nullopt) << bad;
    EXPECT_EQ(caseName(A::wexelStop), "wexelStop");
    EXPECT_EQ(caseName(A::spotlightOff), "spotlightOff");
}

} // namespace
