/*
 * Tests Classifier, which takes a catalog of holder rows, the mount paths, a set of ancestor pids,
 * the user id and whether a helper is present, and turns each Holder into an assessment: chosen
 * row, category, action, title and a filled-in sentence. fixedRow and namedRow build catalog rows
 * with placeholders in their texts, and H builds a Holder whose lsof view and process details
 * agree. The tests cover the order in which a row is chosen, ownership and what the helper may
 * end, mount and folder phrases, placeholder filling, sort order, and how a sentence is rewritten
 * from the files and streams actually seen.
 */
#include "Core/Classifier.h"

#include "Shared/HelperPolicy.h"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

// me is the user id every Classifier here is built with; a holder with uid other counts as another
// user's process.
constexpr uint32_t me = 501;
constexpr uint32_t other = 0;

// A row with no match names, so only the built-in steps can pick it; title and text carry
// placeholders so the filling can be seen, and the action defaults to term.
HolderCatalog::Row fixedRow(const std::string& id, HolderCategory category,
                            HolderAction action = HolderAction::term) {
    HolderCatalog::Row r;
    r.id = id;
    r.title = id + " {app}";
    r.text = id + ": {app} {where} {file}";
    r.category = category;
    r.action = action;
    return r;
}

// Same as fixedRow but matched by process name; the sort test shows a trailing '*' matching any
// name that begins with the rest, "s" included.
HolderCatalog::Row namedRow(const std::string& id, const std::string& name, HolderCategory category,
                            HolderAction action = HolderAction::term) {
    auto r = fixedRow(id, category, action);
    r.match.names = {name};
    return r;
}

// Every fixed row, plus named rows for an indexer ("wait") and an editor ("ask").
HolderCatalog fullCatalog() {
    return HolderCatalog({
        fixedRow("self", HolderCategory::self, HolderAction::none),
        fixedRow("writing", HolderCategory::block, HolderAction::wait),
        fixedRow("system", HolderCategory::ask),
        fixedRow("unknown-reading", HolderCategory::ask),
        fixedRow("unknown-cwd", HolderCategory::ask),
        namedRow("indexer", "indexd", HolderCategory::wait, HolderAction::wait),
        namedRow("editor", "edit", HolderCategory::ask, HolderAction::quit),
        namedRow("thumbs", "thumbd", HolderCategory::safe),
    });
}

// Takes the catalog by value, so removing every row with this id leaves the caller's catalog
// untouched.
HolderCatalog without(HolderCatalog c, const std::string& id) {
    std::erase_if(c.rows, [&](const auto& r) { return r.id == id; });
    return c;
}

// Defaults make a bare H{} the user's own process 10 named "tool" with no files, children, app
// name or known streams; tests set only the fields a case is about.
struct H {
    int32_t pid = 10;
    std::string name = "tool";
    uint32_t uid = me;
    std::vector<OpenFile> files;
    std::vector<std::string> children;
    std::optional<std::string> app;
    std::vector<std::string> streams;

    // Copies pid, name and uid into both the lsof view and the details so the two never disagree;
    // the parent pid is fixed at 1.
    Holder make() const {
        Holder h;
        h.process = LsofProcess(pid, name, uid, 1, files);
        h.details.pid = pid;
        h.details.name = name;
        h.details.uid = uid;
        h.details.ppid = 1;
        h.details.childNames = children;
        h.details.appName = app;
        h.details.standardStreams = streams;
        return h;
    }
};

// A regular file on descriptor 4 with write access, which the row choice treats as writing when it
// lies on a mount.
OpenFile writes(const std::string& path) {
    return OpenFile("4", 'w', "REG", path);
}
OpenFile reads(const std::string& path) {
    return OpenFile("5", 'r', "REG", path);
}
// No access mode is given, so a working folder never counts as reading or writing.
OpenFile cwd(const std::string& path) {
    return OpenFile("cwd", "DIR", path);
}

// One mount at /media/A, no ancestors and no helper unless a test says otherwise; the user id is
// always me.
Classifier classifier(HolderCatalog catalog, std::vector<std::string> mounts = {"/media/A"},
                      std::set<int32_t> ancestry = {}, bool helper = false) {
    return Classifier(std::move(catalog), std::move(mounts), std::move(ancestry), me, helper);
}

} // namespace

// The expected order: an own ancestor takes the self row; then a writer takes the writing row,
// unless it is a wait row writing only in top-level housekeeping folders; then a named row; then
// another user's process takes system; then the user's reading process takes unknown-reading, else
// unknown-cwd; a missing row falls through to the next step, and an empty catalog gives the
// built-in "unknown".
TEST(ClassifierRows, ChoiceFollowsTheStepsInOrder) {
    struct Case {
        const char* what;
        HolderCatalog catalog;
        H holder;
        const char* row;
    };
    const auto full = fullCatalog();
    const std::vector<Case> cases = {
        {"own ancestor, even while writing",
         full,
         {.pid = 7, .files = {writes("/media/A/x")}},
         "self"},
        {"own ancestor without a self row: writing",
         without(full, "self"),
         {.pid = 7, .files = {writes("/media/A/x")}},
         "writing"},
        {"wait row writing only housekeeping keeps its row",
         full,
         {.name = "indexd",
          .uid = other,
          .files = {writes("/media/A/.Spotlight-V100/Store/db"), writes("/media/A/.fseventsd/f")}},
         "indexer"},
        {"wait row writing one more file elsewhere: writing",
         full,
         {.name = "indexd",
          .files = {writes("/media/A/.fseventsd/f"), writes("/media/A/Photos/.fseventsd")}},
         "writing"},
        {"housekeeping folder must be at the top of the drive",
         full,
         {.name = "indexd", .files = {writes("/media/A/x/.fseventsd/f")}},
         "writing"},
        {"the mount path itself fails the housekeeping test",
         full,
         {.name = "indexd", .files = {writes("/media/A")}},
         "writing"},
        {"a file on no mount path fails the housekeeping test",
         full,
         {.name = "indexd", .files = {writes("/tmp/.fseventsd/f")}},
         "writing"},
        {"wait row writing elsewhere without a writing row: named",
         without(full, "writing"),
         {.name = "indexd", .files = {writes("/media/A/doc")}},
         "indexer"},
        {"named row of another category while writing: writing",
         full,
         {.name = "edit", .files = {writes("/media/A/doc")}},
         "writing"},
        {"named row wins over system", full, {.name = "edit", .uid = other}, "editor"},
        {"another user, no named row",
         full,
         {.uid = other, .files = {reads("/media/A/doc")}},
         "system"},
        {"same user reading",
         full,
         {.files = {reads("/media/A/doc"), cwd("/media/A")}},
         "unknown-reading"},
        {"same user with only its working folder",
         full,
         {.files = {cwd("/media/A/Photos")}},
         "unknown-cwd"},
        {"no unknown-reading row: unknown-cwd",
         without(full, "unknown-reading"),
         {.files = {reads("/media/A/doc")}},
         "unknown-cwd"},
        {"empty catalog",
         HolderCatalog(),
         {.uid = other, .files = {writes("/media/A/doc")}},
         "unknown"},
    };
    for (const auto& c : cases) {
        // Ancestry {7, 3} makes pid 7 an own ancestor, while the default pid 10 is not one.
        const auto cl = classifier(c.catalog, {"/media/A"}, {7, 3});
        EXPECT_EQ(cl.chooseRow(c.holder.make()).id, c.row) << c.what;
    }
}

TEST(ClassifierRows, BuiltInRowExplainsByDisplayName) {
    // With an empty catalog the built-in row uses the app's display name, not the process name,
    // for both title and sentence.
    const auto a = classifier(HolderCatalog()).assess(H{.name = "tool", .app = "Tool App"}.make());
    EXPECT_EQ(a.rowID, "unknown");
    EXPECT_EQ(a.category, HolderCategory::ask);
    EXPECT_EQ(a.action, HolderAction::term);
    EXPECT_EQ(a.title, "Tool App");
    EXPECT_EQ(a.sentence, "Tool App is using the drive.");
}

TEST(ClassifierAssess, OwnershipAndWhatTheHelperMayEnd) {
    // Takes the first name on the helper's list of processes it may end as root, whatever that
    // name is, so the test follows the policy.
    const std::string listed = *HelperPolicy::rootTerminable().begin();
    auto catalog = fullCatalog();
    catalog.rows.push_back(namedRow("listed", listed, HolderCategory::safe));
    catalog.rows.push_back(namedRow("listed-ask", listed + "-ask", HolderCategory::ask));
    struct Case {
        const char* what;
        H holder;
        bool helper;
        bool owned;
        bool mayEnd;
    };
    // Only the first case may be ended: helper present, another user's process, named on the list,
    // on a safe row and not writing; dropping any one of these turns helperMayEnd false, and
    // isOwnedByUser follows uid alone.
    const std::vector<Case> cases = {
        {"root process on the list", {.name = listed, .uid = other}, true, false, true},
        {"no helper", {.name = listed, .uid = other}, false, false, false},
        {"own process", {.name = listed, .uid = me}, true, true, false},
        {"not on the list", {.name = "thumbd", .uid = other}, true, false, false},
        {"row not safe", {.name = listed + "-ask", .uid = other}, true, false, false},
        {"writing",
         {.name = listed, .uid = other, .files = {writes("/media/A/x")}},
         true,
         false,
         false},
    };
    for (const auto& c : cases) {
        const auto a = classifier(catalog, {"/media/A"}, {}, c.helper).assess(c.holder.make());
        EXPECT_EQ(a.isOwnedByUser, c.owned) << c.what;
        EXPECT_EQ(a.helperMayEnd, c.mayEnd) << c.what;
    }
}

TEST(ClassifierPaths, MountIsTheLongestFolderPrefix) {
    const auto c = classifier(HolderCatalog(), {"/media/A/", "/media/AB", "/", "/media/A"});
    // The trailing slash of "/media/A/" is trimmed, but order and the duplicate are kept as given.
    EXPECT_EQ(c.mountPaths, (std::vector<std::string>{"/media/A", "/media/AB", "/", "/media/A"}));
    EXPECT_EQ(c.mount("/media/AB/x"), "/media/AB");
    EXPECT_EQ(c.mount("/media/A/x"), "/media/A");
    EXPECT_EQ(c.mount("/media/A"), "/media/A");
    // "/media/ABC" starts with "/media/AB" only as text, not at a folder boundary, so the root
    // mount is the longest real match.
    EXPECT_EQ(c.mount("/media/ABC"), "/");
    // With no root mount the same near-match has no mount at all, and a relative path never has
    // one.
    EXPECT_EQ(classifier(HolderCatalog(), {"/media/A"}).mount("/media/AB/x"), std::nullopt);
    EXPECT_EQ(classifier(HolderCatalog(), {"/media/A"}).mount("relative/x"), std::nullopt);
}

TEST(ClassifierPaths, WherePhrasesWithOneAndTwoMountPaths) {
    const auto one = classifier(HolderCatalog(), {"/media/A"});
    EXPECT_EQ(one.whereText(std::nullopt), "on the drive");
    EXPECT_EQ(one.whereText("/media/A"), "at the top level of the drive");
    EXPECT_EQ(one.whereText("/media/A/Photos"), "in \u201cPhotos\u201d");
    // The doubled slash collapses, giving "Photos/2024"; a path off every mount is named by its
    // last component only.
    EXPECT_EQ(one.whereText("/media/A//Photos/2024"), "in \u201cPhotos/2024\u201d");
    EXPECT_EQ(one.whereText("/home/me/x"), "in \u201cx\u201d");

    const auto two = classifier(HolderCatalog(), {"/media/A", "/media/me/B"});
    // With two mounts the volume is named by the last component of its mount path instead of "the
    // drive".
    EXPECT_EQ(two.whereText("/media/me/B"), "at the top level of \u201cB\u201d");
    EXPECT_EQ(two.whereText("/media/me/B/Photos"), "in \u201cB/Photos\u201d");
    // A folder named like the volume, outside every mount path, is not the top level.
    EXPECT_EQ(two.whereText("/elsewhere/B"), "in \u201cB\u201d");
    // relative prefixes the volume's name when there are several mounts, and drops a trailing
    // slash off-mount: "/other/dir/" gives "dir".
    EXPECT_EQ(two.relative("/media/A/x/y"), "A/x/y");
    EXPECT_EQ(one.relative("/other/dir/"), "dir");
}

TEST(ClassifierFill, PhrasesAndPlaceholderOrder) {
    const auto c = classifier(HolderCatalog(), {"/media/A"});
    const auto fill = [&](const std::string& t, const H& h) { return c.fill(t, h.make()); };

    // A written file wins over a read one, and a read file over the working folder; with only the
    // working folder {file} falls back to a generic phrase.
    EXPECT_EQ(fill("{file}", {.files = {reads("/media/A/r"), writes("/media/A/w")}}),
              "\u201cw\u201d");
    EXPECT_EQ(fill("{file}", {.files = {cwd("/media/A"), reads("/media/A/d/r")}}),
              "\u201cd/r\u201d");
    EXPECT_EQ(fill("{file}", {.files = {cwd("/media/A")}}), "a file on the drive");
    EXPECT_EQ(fill("{children}", {}), "a program");
    // Child names are deduplicated and sorted before joining; three or more get commas with a
    // final "and".
    EXPECT_EQ(fill("{children}", {.children = {"worker", "shell", "worker"}}), "shell and worker");
    EXPECT_EQ(fill("{children}", {.children = {"c", "b", "a"}}), "a, b, and c");
    // {process} also prefers the app name when one is set, and {app} falls back to the process
    // name; placeholders are matched case-sensitively, so "{App}" stays.
    EXPECT_EQ(fill("{app}/{process}", {.name = "n", .app = "App"}), "App/App");
    EXPECT_EQ(fill("{app} {app}", {.name = "n"}), "n n");
    EXPECT_EQ(fill("no placeholders {App}", {}), "no placeholders {App}");
    // A display name that contains a later placeholder is replaced again.
    EXPECT_EQ(fill("{app}", {.files = {cwd("/media/A/P")}, .app = "odd {where}"}),
              "odd in \u201cP\u201d");
    EXPECT_EQ(Classifier::list({}), "");
    EXPECT_EQ(Classifier::list({"a"}), "a");
}

TEST(ClassifierSort, RankThenCodePointsOfComposedTitleThenPid) {
    // Each row matches names by prefix pattern, so holder names like "a-f" and "a-Z" all land on
    // the ask row.
    HolderCatalog catalog({
        namedRow("w", "w*", HolderCategory::wait),
        namedRow("s", "s*", HolderCategory::safe),
        namedRow("a", "a*", HolderCategory::ask),
        namedRow("b", "b*", HolderCategory::block),
        fixedRow("self", HolderCategory::self),
    });
    // Titles become "{app}", so within one category the sort compares process names, since no
    // holder has an app name.
    for (auto& r : catalog.rows)
        r.title = "{app}";
    // pid 90 is the ancestor here, so the holder named "x" takes the self row.
    const auto c = classifier(catalog, {"/media/A"}, {90});
    // "e" + combining acute composes to U+00E9, equal to the precomposed title: pid decides.
    const std::vector<Holder> holders = {
        H{.pid = 1, .name = "w1"}.make(),  H{.pid = 2, .name = "a-\u00e9"}.make(),
        H{.pid = 3, .name = "s"}.make(),   H{.pid = 4, .name = "b"}.make(),
        H{.pid = 90, .name = "x"}.make(),  H{.pid = 5, .name = "a-e\u0301"}.make(),
        H{.pid = 6, .name = "a-f"}.make(), H{.pid = 7, .name = "a-Z"}.make(),
    };
    std::vector<int32_t> order;
    // assess of a list returns the assessments already sorted; id() is the holder's pid.
    for (const auto& a : c.assess(holders))
        order.push_back(a.id());
    // block, self, safe, then ask by code point ("Z" < "f" < "é"), then wait.
    EXPECT_EQ(order, (std::vector<int32_t>{4, 90, 3, 7, 6, 2, 5, 1}));
}

namespace {

// A named row with its own sentence template, so each case sees how that text is rewritten.
HolderCatalog::Row textRow(const std::string& id, const std::string& name, HolderCategory category,
                           const std::string& text) {
    auto r = namedRow(id, name, category);
    r.text = text;
    return r;
}

// A "mem" descriptor stands for a mapped file and "txt" for a program file, the two kinds the
// sentence test tells apart.
OpenFile mapped(const std::string& path) {
    return OpenFile("mem", "REG", path);
}
OpenFile program(const std::string& path) {
    return OpenFile("txt", "REG", path);
}

} // namespace

// Sentences say what was seen: a working folder, an open file, a mapped file or a program file,
// and where the output of a program that is safe to close goes.
TEST(ClassifierSentence, SaysWhatWasSeen) {
    // The streams lists below hold standard input, output and errors in that order. A safe row
    // drops "in a terminal" unless every stream is a terminal, and output going to a file or a
    // pipe turns the row to ask with a sentence about cutting it short; errors alone change
    // nothing. The first sentence of a template is replaced by what was seen: an open file, then a
    // mapped file, with a working folder taking precedence over a program file.
    const auto c = classifier(
        HolderCatalog({
            textRow("pager", "less", HolderCategory::safe,
                    "{process} is showing {file} in a terminal. Closing it loses nothing."),
            textRow("interp", "perl", HolderCategory::ask,
                    "{process} is running a program that has {file} open. Stopping it may "
                    "leave that program's work unfinished."),
            textRow("cwd-row", "work", HolderCategory::ask,
                    "{app} is working {where}. If you don't need it any more, Quorvel can "
                    "close it."),
            textRow("indexer", "idx", HolderCategory::safe,
                    "Idx is reading the drive. Closing it loses nothing."),
        }),
        {"/media/A"});
    // Input, output and errors all on one terminal: the only setup where "in a terminal" is kept.
    const std::vector<std::string> tty = {"/dev/pts/3", "/dev/pts/3", "/dev/pts/3"};
    const std::vector<std::string> toFile = {"/dev/pts/3", "/media/A/out", "/dev/pts/3"};
    // Output and errors go to the same log off the drive, so the output is what makes closing
    // risky.
    const std::vector<std::string> toLog = {"/dev/null", "/home/me/log", "/home/me/log"};
    const std::vector<std::string> toPipe = {"/dev/null", "pipe:[812]", "/dev/null"};
    const std::vector<std::string> errToPipe = {"/dev/pts/1", "/dev/pts/1", "pipe:[9]"};
    // A desktop session started by a display manager sends every program's errors to one log.
    const std::vector<std::string> errToLog = {"/dev/null", "/dev/null",
                                               "/home/me/.xsession-errors"};
    // Output goes to a socket, which the "no terminal" case expects to leave the row safe with no
    // output claim.
    const std::vector<std::string> detached = {"/dev/null", "socket:[5]", "/dev/null"};
    const struct {
        const char* what;
        H holder;
        HolderCategory category;
        std::string sentence;
    } cases[] = {
        {"pager in a terminal",
         {.name = "less", .files = {reads("/media/A/n.txt")}, .streams = tty},
         HolderCategory::safe,
         "less is showing \u201cn.txt\u201d in a terminal. Closing it loses nothing."},
        {"no terminal: the sentence does not claim one",
         {.name = "less", .files = {reads("/media/A/n.txt")}, .streams = detached},
         HolderCategory::safe,
         "less is showing \u201cn.txt\u201d. Closing it loses nothing."},
        {"streams unknown: no terminal claimed, no output claimed",
         {.name = "less", .files = {reads("/media/A/n.txt")}},
         HolderCategory::safe,
         "less is showing \u201cn.txt\u201d. Closing it loses nothing."},
        {"output to a file on the drive",
         {.name = "less", .files = {reads("/media/A/big.bin")}, .streams = toFile},
         HolderCategory::ask,
         "less is showing \u201cbig.bin\u201d. Its output goes to \u201cout\u201d, so closing it "
         "can leave that file cut short."},
        {"output and errors to a file elsewhere (> log 2>&1): caught by the output",
         {.name = "less", .files = {reads("/media/A/n.txt")}, .streams = toLog},
         HolderCategory::ask,
         "less is showing \u201cn.txt\u201d. Its output goes to \u201c/home/me/log\u201d, so "
         "closing it can leave that file cut short."},
        {"output to a pipe",
         {.name = "idx", .files = {reads("/media/A/n.txt")}, .streams = toPipe},
         HolderCategory::ask,
         "Idx is reading the drive. Its output goes through a pipe to another program, so closing "
         "it can cut that output short."},
        {"errors to a pipe change nothing",
         {.name = "idx", .streams = errToPipe},
         HolderCategory::safe,
         "Idx is reading the drive. Closing it loses nothing."},
        {"errors to the session log change nothing",
         {.name = "less", .files = {reads("/media/A/n.txt")}, .streams = errToLog},
         HolderCategory::safe,
         "less is showing \u201cn.txt\u201d. Closing it loses nothing."},
        {"an ask row keeps its sentence whatever its output",
         {.name = "perl", .files = {reads("/media/A/d.csv")}, .streams = toPipe},
         HolderCategory::ask,
         "perl is running a program that has \u201cd.csv\u201d open. Stopping it may leave that "
         "program's work unfinished."},
        {"only a working folder where a file is named",
         {.name = "perl", .files = {cwd("/media/A/src")}},
         HolderCategory::ask,
         "perl is working in \u201csrc\u201d. Stopping it may leave that program's work "
         "unfinished."},
        {"only a program file where a folder is named",
         {.name = "work", .files = {program("/media/A/bin/tool")}},
         HolderCategory::ask,
         "work is running the program \u201cbin/tool\u201d from the drive. If you don't need it "
         "any more, Quorvel can close it."},
        {"a program file and a working folder: the folder is where it works",
         {.name = "work", .files = {program("/media/A/bin/tool"), cwd("/media/A/data")}},
         HolderCategory::ask,
         "work is working in \u201cdata\u201d. If you don't need it any more, Quorvel can close "
         "it."},
        {"only a mapped file",
         {.name = "perl", .files = {program("/media/A/bin/perl"), mapped("/media/A/lib/x.so")}},
         HolderCategory::ask,
         "perl has \u201clib/x.so\u201d loaded in its memory. Stopping it may leave that "
         "program's work unfinished."},
        {"an open file comes before a mapped one",
         {.name = "perl", .files = {mapped("/media/A/lib/x.so"), reads("/media/A/d.csv")}},
         HolderCategory::ask,
         "perl is running a program that has \u201cd.csv\u201d open. Stopping it may leave that "
         "program's work unfinished."},
        {"nothing seen but the system's word",
         {.name = "perl"},
         HolderCategory::ask,
         "perl is using the drive. Stopping it may leave that program's work unfinished."},
    };
    for (const auto& k : cases) {
        const auto a = c.assess(k.holder.make());
        EXPECT_EQ(a.category, k.category) << k.what;
        EXPECT_EQ(a.sentence, k.sentence) << k.what;
    }
}

// The top folder of a drive has no name below it: a program that holds it open is said to have
// the top folder open, never an empty name.
TEST(ClassifierSentence, TheTopFolderIsSaidInWords) {
    // The "make" template names both {where} and {file}; the last case expects its whole first
    // sentence replaced by the top-folder phrase.
    const HolderCatalog catalog({
        textRow("reader", "bindfs", HolderCategory::ask,
                "{app} has {file} open. If you don't need it any more, Quorvel can close it."),
        textRow("worker", "make", HolderCategory::ask,
                "{process} is building {where} with {file}. Stopping it leaves the build "
                "unfinished."),
    });
    // A directory held open for reading on descriptor 3, so it counts as an open file rather than
    // a working folder.
    const auto top = [](const std::string& path) { return OpenFile("3", 'r', "DIR", path); };
    const struct {
        const char* what;
        std::vector<std::string> mounts;
        H holder;
        std::string sentence;
    } cases[] = {
        {"one volume",
         {"/media/A"},
         {.name = "bindfs", .files = {top("/media/A")}},
         "bindfs has the drive's top folder open. If you don't need it any more, Quorvel can "
         "close it."},
        {"two volumes: the volume is named",
         {"/media/A", "/media/me/B"},
         {.name = "bindfs", .files = {top("/media/me/B")}},
         "bindfs has the top folder of \u201cB\u201d open. If you don't need it any more, "
         "Quorvel can close it."},
        {"a folder below the top keeps its name",
         {"/media/A", "/media/me/B"},
         {.name = "bindfs", .files = {top("/media/me/B/B")}},
         "bindfs has \u201cB/B\u201d open. If you don't need it any more, Quorvel can close "
         "it."},
        {"the sentence of what was seen",
         {"/media/A"},
         {.name = "make", .files = {top("/media/A")}},
         "make has the drive's top folder open. Stopping it leaves the build unfinished."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(classifier(catalog, k.mounts).assess(k.holder.make()).sentence, k.sentence);
    }
}

// Pipes, sockets, devices and descriptors that only name a file are never "saving".
TEST(ClassifierSentence, OnlyStoredFilesAreWrites) {
    // The full catalog has a writing row, so any holder that counts as writing lands on it; others
    // fall to unknown-reading or unknown-cwd. Only write or read-write access to a regular file,
    // or to a file of unknown type, counts.
    const auto c = classifier(fullCatalog(), {"/media/A"});
    const struct {
        OpenFile file;
        bool writing;
    } cases[] = {
        {OpenFile("4", 'w', "REG", "/media/A/f"), true},
        {OpenFile("4", 'u', "", "/media/A/f"), true},
        {OpenFile("4", 'u', "FIFO", "/media/A/fifo"), false},
        {OpenFile("4", 'w', "CHR", "/media/A/dev/tty"), false},
        {OpenFile("4", 'u', "BLK", "/media/A/dev/sda"), false},
        {OpenFile("4", 'u', "unix", "/media/A/sock"), false},
        {OpenFile("4", 'u', "sock", "/media/A/sock"), false},
        // An O_PATH descriptor: the parser leaves its access absent.
        {OpenFile("4", std::nullopt, "REG", "/media/A/f"), false},
    };
    for (const auto& k : cases) {
        const auto a = c.assess(H{.files = {k.file}}.make());
        EXPECT_EQ(a.rowID == "writing", k.writing) << k.file.type << " " << a.rowID;
    }
}
