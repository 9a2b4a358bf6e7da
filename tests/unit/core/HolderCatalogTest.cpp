/*
 * Tests for the holder catalog: decoding its JSON document, looking rows up by id, choosing the
 * first row that names a process, and the bundled catalog. The helpers build a decodable document,
 * rows and process facts. Decode tests spoil one key of a valid document and expect a reported
 * error, never a throw. Lookup tests build small catalogs in code and compare the id of the row
 * chosen for a process. HolderMatcher is checked against HolderCatalog::namedRow and
 * patternMatches, which serve as the reference, for hand-made rows, pattern shapes and every
 * bundled pattern.
 */
#include "Core/HolderCatalog.h"

#include "Core/HolderMatcher.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

using namespace quorvel;
using nlohmann::json;

namespace {

// Returns a row that decodes: all four pattern lists are present but empty, "when" is the empty
// string, and category and action are valid spellings. Each decode case spoils exactly one of
// these keys. With empty lists the row can never name a process.
json validRow(const std::string& id = "r") {
    return {{"id", id},
            {"match",
             {{"names", json::array()},
              {"paths", json::array()},
              {"bundles", json::array()},
              {"apps", json::array()}}},
            {"when", ""},
            {"title", "{app}"},
            {"category", "ask"},
            {"text", "{app} is using the drive."},
            {"action", "term"}};
}

// Wraps the rows in a top-level object with an integer version of 1, which the decoder accepts.
json document(std::vector<json> rows) {
    return {{"version", 1}, {"rows", rows}};
}

// Builds a row in code, without decoding. Only id, match and condition are set, so title, category
// and action keep their defaults.
HolderCatalog::Row row(const std::string& id, HolderCatalog::Match match, std::string when = "") {
    HolderCatalog::Row r;
    r.id = id;
    r.match = std::move(match);
    r.when = std::move(when);
    return r;
}

// The optional facts default to absent, which the "cannot match" cases rely on. Callers pass {} to
// skip a position, in the order path, desktop id, app name. The pid is fixed at 100.
ProcessDetails process(std::string name, std::optional<std::string> path = std::nullopt,
                       std::optional<std::string> bundleID = std::nullopt,
                       std::optional<std::string> appName = std::nullopt) {
    ProcessDetails d;
    d.pid = 100;
    d.name = std::move(name);
    d.path = std::move(path);
    d.bundleID = std::move(bundleID);
    d.appName = std::move(appName);
    return d;
}

// Turns a row pointer into its id so failures print readable text. A null result becomes "(none)",
// so two misses compare equal.
std::string idOf(const HolderCatalog::Row* r) {
    return r ? r->id : "(none)";
}

} // namespace

// Unknown keys at any level are ignored. The hyphenated action text "spotlight-off" maps to
// HolderAction::spotlightOff, and the rows keep the document's order.
TEST(HolderCatalogDecode, ValidDocumentKeepsRowsInOrderAndIgnoresOtherKeys) {
    json d = document({validRow("a"), validRow("b")});
    d["extra"] = "ignored";
    d["rows"][1]["note"] = 5;
    d["rows"][1]["category"] = "wait";
    d["rows"][1]["action"] = "spotlight-off";
    d["rows"][1]["match"]["names"] = {"tracker*"};
    const auto decoded = HolderCatalog::fromData(d.dump());
    // ASSERT stops the test before rows are read from an empty catalog, and it prints the
    // decoder's message.
    ASSERT_TRUE(decoded.ok()) << decoded.error;
    ASSERT_EQ(decoded.catalog->rows.size(), 2u);
    const auto& b = decoded.catalog->rows[1];
    EXPECT_EQ(b.id, "b");
    EXPECT_EQ(b.category, HolderCategory::wait);
    EXPECT_EQ(b.action, HolderAction::spotlightOff);
    EXPECT_EQ(b.match.names, std::vector<std::string>{"tracker*"});
}

// Every way a document can be unreadable: each is reported to the caller, never thrown.
TEST(HolderCatalogDecode, UnreadableDocumentsAreErrors) {
    struct Case {
        const char* what;
        std::function<void(json&)> spoil;
    };
    // Spellings are exact: "Safe" fails although "safe" is presumably a category, and the enum
    // identifier "wexelStop" is not accepted where the JSON spelling is expected. A null "when"
    // fails even though an empty string is valid, and a fractional version fails where an integer
    // passes.
    const std::vector<Case> cases = {
        {"top level not an object", [](json& d) { d = json::array(); }},
        {"version missing", [](json& d) { d.erase("version"); }},
        {"version a string", [](json& d) { d["version"] = "1"; }},
        {"version a fraction", [](json& d) { d["version"] = 1.5; }},
        {"rows missing", [](json& d) { d.erase("rows"); }},
        {"rows an object", [](json& d) { d["rows"] = json::object(); }},
        {"row not an object", [](json& d) { d["rows"][0] = "row"; }},
        {"id missing", [](json& d) { d["rows"][0].erase("id"); }},
        {"id a number", [](json& d) { d["rows"][0]["id"] = 3; }},
        {"match missing", [](json& d) { d["rows"][0].erase("match"); }},
        {"match an array", [](json& d) { d["rows"][0]["match"] = json::array(); }},
        {"names missing", [](json& d) { d["rows"][0]["match"].erase("names"); }},
        {"paths missing", [](json& d) { d["rows"][0]["match"].erase("paths"); }},
        {"bundles missing", [](json& d) { d["rows"][0]["match"].erase("bundles"); }},
        {"apps missing", [](json& d) { d["rows"][0]["match"].erase("apps"); }},
        {"names a string", [](json& d) { d["rows"][0]["match"]["names"] = "bash"; }},
        {"pattern not a string",
         [](json& d) {
             // A single non-string entry spoils the whole list, even though its first entry is a
             // valid string.
             d["rows"][0]["match"]["apps"] = {"a", 2};
         }},
        {"when missing", [](json& d) { d["rows"][0].erase("when"); }},
        {"when null", [](json& d) { d["rows"][0]["when"] = nullptr; }},
        {"title missing", [](json& d) { d["rows"][0].erase("title"); }},
        {"text missing", [](json& d) { d["rows"][0].erase("text"); }},
        {"category missing", [](json& d) { d["rows"][0].erase("category"); }},
        {"category capitalised", [](json& d) { d["rows"][0]["category"] = "Safe"; }},
        {"category unknown", [](json& d) { d["rows"][0]["category"] = "maybe"; }},
        {"action missing", [](json& d) { d["rows"][0].erase("action"); }},
        {"action by case name", [](json& d) { d["rows"][0]["action"] = "wexelStop"; }},
        {"action a boolean", [](json& d) { d["rows"][0]["action"] = true; }},
    };
    // Each case starts from a fresh two-row document, so spoils never pile up and each error comes
    // from one change.
    for (const auto& c : cases) {
        json d = document({validRow("a"), validRow("b")});
        c.spoil(d);
        const auto decoded = HolderCatalog::fromData(d.dump());
        EXPECT_FALSE(decoded.ok()) << c.what;
        // The error must carry text, not just a failed flag.
        EXPECT_FALSE(decoded.error.empty()) << c.what;
    }
    // Raw texts that are not a complete JSON object at all: empty, cut short, missing the closing
    // brace, a JSON null, and a stray byte.
    for (const char* text : {"", "{", "{\"version\": 1, \"rows\": []", "null", "\xff"})
        EXPECT_FALSE(HolderCatalog::fromData(text).ok()) << text;
}

TEST(HolderCatalogDecode, ErrorNamesTheOffendingRow) {
    json d = document({validRow("a"), validRow("b")});
    d["rows"][1]["category"] = "Safe";
    const auto decoded = HolderCatalog::fromData(d.dump());
    // The message locates the fault by row index and key, here the second row's category.
    EXPECT_NE(decoded.error.find("rows[1].category"), std::string::npos) << decoded.error;
}

// row() returns the first row with an equal id and compares ids case-sensitively. namedRow()
// passes over rows whose match has no patterns at all.
TEST(HolderCatalogLookup, RowFindsFirstOfEqualIdsAndEmptyMatchRowsAreNeverNamed) {
    HolderCatalog::Match any;
    any.names = {"*"};
    // The first "dup" has an empty Match. The other two match any name.
    HolderCatalog c({row("dup", {}), row("dup", any), row("other", any)});
    // Giving only rows[0] a title shows which of the equal ids row() returned.
    c.rows[0].title = "first";
    ASSERT_NE(c.row("dup"), nullptr);
    EXPECT_EQ(c.row("dup")->title, "first");
    EXPECT_EQ(c.row("missing"), nullptr);
    EXPECT_EQ(c.row("Dup"), nullptr);
    // The first "dup" has no patterns, so a process is named by the second.
    EXPECT_EQ(c.namedRow(process("x")), &c.rows[1]);
}

TEST(HolderCatalogLookup, PatternRules) {
    struct Case {
        const char* what;
        HolderCatalog::Match match;
        ProcessDetails details;
        bool hit;
    };
    // Each lambda fills exactly one of the four pattern lists, so every case tests one fact of the
    // process in isolation.
    const auto names = [](std::vector<std::string> p) {
        HolderCatalog::Match m;
        m.names = std::move(p);
        return m;
    };
    const auto paths = [](std::vector<std::string> p) {
        HolderCatalog::Match m;
        m.paths = std::move(p);
        return m;
    };
    const auto bundles = [](std::vector<std::string> p) {
        HolderCatalog::Match m;
        m.bundles = std::move(p);
        return m;
    };
    const auto apps = [](std::vector<std::string> p) {
        HolderCatalog::Match m;
        m.apps = std::move(p);
        return m;
    };
    // Process names and desktop ids are compared case-sensitively, while app names ignore case,
    // including non-ASCII letters such as É against é. A star crosses '/' and matches a leading
    // dot, and a backslash makes the next character literal. An absent fact never matches, not
    // even "*".
    const std::vector<Case> cases = {
        {"names are case-sensitive", names({"nautilus"}), process("Nautilus"), false},
        {"name glob", names({"tracker-miner-f*"}), process("tracker-miner-f"), true},
        {"app names ignore case", apps({"PREVIEW"}), process("x", {}, {}, "Preview"), true},
        {"app names ignore case beyond ASCII", apps({"ÉDITEUR*"}),
         process("x", {}, {}, "éditeur de texte"), true},
        {"star crosses folders", paths({"/usr/*"}), process("x", "/usr/lib/x/bin/tool"), true},
        {"star matches a leading dot", names({"*rc"}), process(".bashrc"), true},
        {"question mark", names({"vim?"}), process("vim9"), true},
        {"backslash quotes", names({"a\\*"}), process("ab"), false},
        {"backslash quotes, literal", names({"a\\*"}), process("a*"), true},
        {"no path: paths cannot match", paths({"*"}), process("x"), false},
        {"no desktop id: bundles cannot match", bundles({"*"}), process("x", "/bin/x"), false},
        {"no app: apps cannot match", apps({"*"}), process("x", "/bin/x", "id"), false},
        {"desktop-id glob is case-sensitive", bundles({"org.gnome.*"}),
         process("x", {}, "Org.gnome.Nautilus"), false},
        {"desktop-id glob", bundles({"org.gnome.*"}), process("x", {}, "org.gnome.Nautilus"), true},
    };
    for (const auto& c : cases) {
        // Each case gets a one-row catalog. The same expectation is then checked through
        // HolderMatcher, so the catalog and the matcher agree on every rule.
        HolderCatalog catalog({row("r", c.match)});
        EXPECT_EQ(catalog.namedRow(c.details) != nullptr, c.hit) << c.what;
        EXPECT_EQ(HolderMatcher(catalog).namedRow(c.details) != nullptr, c.hit) << c.what;
    }
}

TEST(HolderCatalogLookup, FalseConditionLetsALaterRowTakeTheProcess) {
    HolderCatalog::Match sh;
    sh.names = {"bash"};
    HolderCatalog c(
        {row("idle", sh, "idle"), row("busy", sh, "busy"), row("any", sh, "sometimes")});
    ProcessDetails idle = process("bash");
    ProcessDetails busy = idle;
    // One child process makes the shell busy, so the "idle" row's condition fails and lookup moves
    // on to "busy".
    busy.childNames = {"make"};
    EXPECT_EQ(idOf(c.namedRow(idle)), "idle");
    EXPECT_EQ(idOf(c.namedRow(busy)), "busy");
    // Only "any" remains, and its always-true condition takes the idle shell.
    c.rows.erase(c.rows.begin(), c.rows.begin() + 2);
    EXPECT_EQ(idOf(c.namedRow(idle)), "any");
}

// The matcher looks literal patterns up instead of walking them; the first recognising row must
// still win, whether it names the process by a glob or literally, and conditions still apply.
TEST(HolderMatcher, ChoosesTheRowTheWalkChooses) {
    HolderCatalog::Match globVim, vim, vimPath, editorApp, none;
    globVim.names = {"*vi*"};
    vim.names = {"vim", "gvim"};
    vimPath.paths = {"/usr/bin/vim"};
    editorApp.apps = {"Editor", "Ed[io]t*"};
    // Expected choices: busy vim goes to "vim-busy". Idle vim fails that row's condition and goes
    // to "glob-idle" through "*vi*", ahead of the later literal "vim" row. "EDITOR" hits "Editor"
    // because app case is ignored, "Edit me" hits "Ed[io]t*", and "Eddy" hits nothing.
    HolderCatalog c({row("empty", none), row("vim-busy", vim, "busy"),
                     row("glob-idle", globVim, "idle"), row("vim", vim), row("path", vimPath),
                     row("app", editorApp), row("vim-again", vim)});
    ProcessDetails busy = process("vim");
    busy.childNames = {"make"};
    // The list covers literal hits, glob-only hits such as "nvim", misses, an empty name, a name
    // equal to the glob's own text, and hits by path and by app.
    const std::vector<ProcessDetails> processes = {process("vim"),
                                                   busy,
                                                   process("gvim"),
                                                   process("nvim"),
                                                   process("vi"),
                                                   process("emacs"),
                                                   process("x", "/usr/bin/vim"),
                                                   process("x", {}, {}, "EDITOR"),
                                                   process("x", {}, {}, "Edit me"),
                                                   process("x", {}, {}, "Eddy"),
                                                   process(""),
                                                   process("*vi*"),
                                                   process("vim", "/usr/bin/vim")};
    const HolderMatcher matcher(c);
    for (const auto& p : processes)
        EXPECT_EQ(idOf(matcher.namedRow(p)), idOf(c.namedRow(p))) << p.name;
    // Spelled out beyond the comparison: the literal "vim" is first recognised by a row whose
    // condition holds.
    EXPECT_EQ(idOf(matcher.namedRow(busy)), "vim-busy");
    // The glob row at index 2 beats the literal "vim" row at index 3, because order decides, not
    // how the match was found.
    EXPECT_EQ(idOf(matcher.namedRow(process("vim"))), "glob-idle");
}

// Globs that are a literal with a star before, after or around it are compared without fnmatch;
// every pattern must still match exactly the names fnmatch matches.
TEST(HolderMatcher, GlobShapesMatchWhatFnmatchMatches) {
    // Besides the star-only shapes, the list has quoted stars and patterns with '?', '[ ]', '/',
    // '.' and '-', which must not be taken for plain literals. For example, "abc\\*" may match
    // only the name "abc*".
    const std::vector<std::string> patterns = {"abc*",   "*abc",  "*abc*", "*",      "**",  "a*c",
                                               "abc\\*", "*a?c*", "*/x",   "*[ab]*", "*.*", "*-*"};
    // The names cover the empty string, slashes, a literal star, a lone dot and a non-ASCII
    // prefix, the edges of prefix and suffix comparison.
    const std::vector<std::string> names = {"abc", "abcd", "xabc", "xabcx", "",    "ab", "a/b/c",
                                            "a*c", "abc*", "x/x",  ".",     "a.c", "-",  "é-abc"};
    // Each pattern sits alone in its own catalog, so a hit can only come from that pattern, and
    // patternMatches decides what is right.
    for (const auto& pattern : patterns) {
        HolderCatalog::Match m;
        m.names = {pattern};
        const HolderCatalog catalog({row("r", m)});
        const HolderMatcher matcher(catalog);
        for (const auto& name : names)
            EXPECT_EQ(matcher.namedRow(process(name)) != nullptr,
                      HolderCatalog::patternMatches(pattern, name))
                << pattern << " against " << name;
    }
}

TEST(HolderMatcher, BundledCatalogAgreesForEveryPattern) {
    const HolderCatalog& catalog = HolderCatalog::bundled();
    const HolderMatcher matcher(catalog);
    std::vector<ProcessDetails> processes;
    // Each pattern taken as the text it is compared with, a glob's wildcards as ordinary text.
    for (const auto& r : catalog.rows) {
        for (const auto& n : r.match.names)
            processes.push_back(process(n));
        for (const auto& p : r.match.paths)
            processes.push_back(process("x", p));
        for (const auto& b : r.match.bundles)
            processes.push_back(process("x", {}, b));
        for (const auto& a : r.match.apps)
            processes.push_back(process("x", {}, {}, a));
    }
    // The count is fixed before the loop, because the loop appends and would otherwise never end.
    const size_t plain = processes.size();
    for (size_t i = 0; i < plain; ++i) {
        ProcessDetails busy = processes[i];
        // A child plus "server" after the program name makes "busy" and "server" hold, so
        // conditional rows are reached as well as idle and client ones.
        busy.childNames = {"child"};
        busy.args = {"prog", "server"};
        processes.push_back(std::move(busy));
    }
    // One process with all four facts set, none of them taken from the catalog's patterns.
    processes.push_back(process("unknown-program", "/opt/x/bin/y", "com.example.Y", "Why"));
    for (const auto& p : processes)
        EXPECT_EQ(idOf(matcher.namedRow(p)), idOf(catalog.namedRow(p)))
            << p.name << " " << p.path.value_or("") << " " << p.bundleID.value_or("") << " "
            << p.appName.value_or("");
}

TEST(HolderCatalogLookup, Conditions) {
    struct Case {
        const char* word;
        std::vector<std::string> args;
        std::vector<std::string> children;
        bool holds;
    };
    // "idle" holds with no children and "busy" with any child. "server" holds when an argument
    // after the first equals "server" exactly, so a lone {"server"}, "--server" and "Server" all
    // fail, and "client" is its opposite. The empty word holds, and so do unknown words such as
    // "sometimes" and the capitalised "Idle", even with a child.
    const std::vector<Case> cases = {
        {"idle", {}, {}, true},
        {"idle", {}, {"sleep"}, false},
        {"busy", {}, {"sleep"}, true},
        {"busy", {}, {}, false},
        {"server", {"/usr/bin/wexel"}, {}, false},
        {"client", {"/usr/bin/wexel"}, {}, true},
        {"server", {"/usr/bin/wexel", "-v", "server"}, {}, true},
        {"client", {"/usr/bin/wexel", "server"}, {}, false},
        {"server", {"/usr/bin/wexel", "--server"}, {}, false},
        {"server", {"/usr/bin/wexel", "Server"}, {}, false},
        {"server", {"server"}, {}, false},
        {"", {}, {}, true},
        {"sometimes", {}, {"x"}, true},
        {"Idle", {}, {"x"}, true},
    };
    for (const auto& c : cases) {
        ProcessDetails d = process("x");
        d.args = c.args;
        d.childNames = c.children;
        EXPECT_EQ(HolderCatalog::when(c.word, d), c.holds)
            << c.word << " with " << c.args.size() << " args";
    }
}

TEST(HolderCatalogBundled, IsTheCommittedCatalogAndHasTheFixedRows) {
    // Binary mode keeps the bytes unchanged, so the comparison is byte for byte with the file in
    // the source tree.
    std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/Core/holders.json", std::ios::binary);
    std::stringstream committed;
    committed << in.rdbuf();
    EXPECT_EQ(HolderCatalog::bundledData(), committed.str());

    const HolderCatalog& catalog = HolderCatalog::bundled();
    // These ids must exist in the bundled catalog whatever else it holds.
    for (const char* id :
         {"self", "writing", "system", "unknown-reading", "unknown-cwd", "spotlight"})
        EXPECT_NE(catalog.row(id), nullptr) << id;
    // "unknown" is not a row, even though "unknown-reading" and "unknown-cwd" are.
    EXPECT_EQ(catalog.row("unknown"), nullptr);
    EXPECT_EQ(catalog.row("self")->category, HolderCategory::self);
    EXPECT_EQ(catalog.row("writing")->category, HolderCategory::block);
    EXPECT_EQ(catalog.row("spotlight")->action, HolderAction::spotlightOff);
}

TEST(HolderCatalogBundled, LoadsOnceForAllThreads) {
    // Each thread writes only its own slot, and the slots are read only after all threads join.
    std::vector<const HolderCatalog*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = &HolderCatalog::bundled(); });
    for (auto& t : threads)
        t.join();
    // Every thread got the same address, so concurrent first calls share one loaded catalog.
    for (const auto* c : seen)
        EXPECT_EQ(c, seen[0]);
}

// Rows that describe programs with possibly unsaved work must never be closed on their own.
TEST(HolderCatalogBundled, RowsForProgramsWithUnsavedWorkAreNeverSafe) {
    const HolderCatalog& catalog = HolderCatalog::bundled();
    for (const char* id : {"editor", "terminal-editor", "ide", "office", "creative", "terminal",
                           "shell-idle", "shell-busy", "browser", "virtual-machine"}) {
        const auto* r = catalog.row(id);
        ASSERT_NE(r, nullptr) << id;
        EXPECT_EQ(r->category, HolderCategory::ask) << id;
        // Only these three actions are allowed for such rows, and the category must be ask.
        EXPECT_TRUE(r->action == HolderAction::quit || r->action == HolderAction::term ||
                    r->action == HolderAction::hup)
            << id;
    }
}

TEST(HolderCatalogBundled, NamesCommonDesktopHolders) {
    const HolderCatalog& catalog = HolderCatalog::bundled();
    struct Case {
        ProcessDetails details;
        const char* id;
    };
    // A child makes the shell busy, which picks "shell-busy" over "shell-idle".
    ProcessDetails busyShell = process("bash");
    busyShell.childNames = {"make"};
    ProcessDetails wexelServer = process("wexel", "/opt/wexel/bin/wexel");
    // The "server" argument after the program path makes this a server, as in the Conditions
    // cases.
    wexelServer.args = {"/opt/wexel/bin/wexel", "server"};
    const std::vector<Case> cases = {
        {process("tracker-miner-f", "/usr/libexec/tracker-miner-fs-3"), "spotlight"},
        {process("tracker-extract", "/usr/libexec/tracker-extract-3"), "spotlight"},
        {process("bash"), "shell-idle"},
        {busyShell, "shell-busy"},
        {process("vim"), "terminal-editor"},
        {process("code", "/usr/share/code/code", "code", "Visual Studio Code"), "ide"},
        {process("soffice.bin"), "office"},
        {process("nautilus", "/usr/bin/nautilus", "org.gnome.Nautilus"), "file-manager"},
        {process("vlc"), "media-player"},
        {process("rsync"), "copy"},
        {process("git"), "vcs"},
        {process("qemu-system-x86"), "virtual-machine"},
        {process("gdk-pixbuf-thum"), "thumbnailer"},
        {process("evince-thumbnai"), "thumbnailer"},
        {process("gthumb"), "creative"},
        {process("gvfsd-trash"), "gvfs-helper"},
        {process("updatedb.plocat"), "locate"},
        {process("baloo_file_extr"), "baloo"},
        {wexelServer, "wexel-server"},
        {process("python3"), "interpreter"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(idOf(catalog.namedRow(c.details)), c.id) << c.details.name;
}

TEST(HolderCatalogFatal, UndecodableCatalogStopsTheProgramWithTheFixedMessage) {
    // The threadsafe style runs the death test in a fresh copy of the test binary instead of a
    // plain fork, because other tests here start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Empty text and a document with one bad category both end the process with exit code 1. The
    // message is the same fixed line on stderr, whatever the fault.
    EXPECT_EXIT(HolderCatalog::decodeOrDie(""), testing::ExitedWithCode(1),
                "^holders\\.json is missing from QuorvelCore; run tools/gen_holders\n$");
    json d = document({validRow()});
    d["rows"][0]["category"] = "Safe";
    EXPECT_EXIT(HolderCatalog::decodeOrDie(d.dump()), testing::ExitedWithCode(1),
                "^holders\\.json is missing from QuorvelCore; run tools/gen_holders\n$");
}
