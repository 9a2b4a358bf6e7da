/*
 * Decides, for each holder of a drive, one catalog row and fills that row's templates with the
 * holder's name, files, folder and children to give a title and a sentence. The classifier keeps
 * the normalised mount paths, the pid set of its own ancestry, the current uid, the catalog and an
 * optional shared matcher. assess calls judge, which picks the row with chooseRow, works out the
 * holder's Seen files once, and hands them to sentence and fill. The batch overload then sorts the
 * assessments by category rank, title and pid.
 */
#include "Core/Classifier.h"

#include "Core/Unicode.h"
#include "Shared/FileSystem.h"
#include "Shared/HelperPolicy.h"

#include <algorithm>

namespace quorvel {

namespace {

// Canonically composed form, so that texts which look the same compare the same.
std::string nfc(const std::string& text) {
    return Unicode::composed(text);
}

// The last path component as the platform's path rule gives it: trailing slashes are ignored,
// "/" stays "/".
std::string lastPathComponent(std::string_view path) {
    // Example: "/media/usb//" shrinks to "/media/usb" and gives "usb"; "//" shrinks to "/" and
    // returns "/"; a path with no slash is returned whole.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path == "/")
        return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string normalisedMountPath(std::string path) {
    // Removes at most one trailing slash and leaves "/" alone, so "/media/usb/" becomes
    // "/media/usb", which mount() and relative() later cut from the front of a path.
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

void replaceAll(std::string& text, std::string_view placeholder, const std::string& value) {
    size_t at = 0;
    while ((at = text.find(placeholder, at)) != std::string::npos) {
        text.replace(at, placeholder.size(), value);
        // Moving past the inserted value stops a value that itself contains the placeholder from
        // being replaced again, which would never end.
        at += value.size();
    }
}

// The first sentence of a template (up to and with its first ". ") and the rest.
std::pair<std::string, std::string> splitLead(std::string_view templ) {
    // Example: "X is open. Closing it is safe." splits into "X is open." and "Closing it is
    // safe."; with no ". " the whole template is the lead and the rest is empty.
    const size_t end = templ.find(". ");
    if (end == std::string_view::npos)
        return {std::string(templ), ""};
    return {std::string(templ.substr(0, end + 1)), std::string(templ.substr(end + 2))};
}

bool isFolder(const OpenFile& f) {
    // cwd and rtd are the fd names lsof gives a process's current and root directory.
    return f.fd == "cwd" || f.fd == "rtd";
}

const OpenFile* firstOf(const std::vector<OpenFile>& files, bool (*pick)(const OpenFile&)) {
    for (const auto& f : files)
        if (pick(f))
            return &f;
    return nullptr;
}

constexpr std::string_view inATerminal = " in a terminal";

// Lower ranks sort first in assess; the final return is reached only by a value outside the enum.
int categoryRank(HolderCategory c) {
    switch (c) {
    case HolderCategory::block:
        return 0;
    case HolderCategory::self:
        return 1;
    case HolderCategory::safe:
        return 2;
    case HolderCategory::ask:
        return 3;
    case HolderCategory::wait:
        return 4;
    }
    return 5;
}

} // namespace

struct Classifier::Seen {
    const OpenFile* open = nullptr; // through a descriptor: written first, else read
    const OpenFile* folder = nullptr;
    const OpenFile* mapped = nullptr;
    const OpenFile* program = nullptr;
};

// Each pointer in the result points into process.files, so a Seen is usable only while that holder
// stays where it is.
Classifier::Seen Classifier::seenOf(const LsofProcess& process) {
    Seen seen;
    // A written, unmapped descriptor is preferred; only when there is none does any other
    // unmapped, non-presence file count.
    seen.open = firstOf(process.files, [](const OpenFile& f) {
        return !f.isPresenceOnly() && !f.isMapped() && f.isWrite();
    });
    if (!seen.open)
        seen.open = firstOf(process.files,
                            [](const OpenFile& f) { return !f.isPresenceOnly() && !f.isMapped(); });
    seen.folder = firstOf(process.files, isFolder);
    seen.mapped = firstOf(process.files, [](const OpenFile& f) { return f.isMapped(); });
    // txt is the fd lsof gives the program's own executable.
    seen.program = firstOf(process.files, [](const OpenFile& f) { return f.fd == "txt"; });
    return seen;
}

Classifier::Classifier(std::shared_ptr<const HolderCatalog> catalog,
                       std::shared_ptr<const HolderMatcher> matcher,
                       std::vector<std::string> mountPaths, std::set<int32_t> ownAncestry,
                       uint32_t currentUID, bool helperAvailable)
    : ownAncestry(std::move(ownAncestry)), currentUID(currentUID), helperAvailable(helperAvailable),
      catalog_(std::move(catalog)), matcher_(std::move(matcher)) {
    // Paths are normalised once here, so every later lookup compares them without trailing
    // slashes.
    this->mountPaths.reserve(mountPaths.size());
    for (auto& p : mountPaths)
        this->mountPaths.push_back(normalisedMountPath(std::move(p)));
}

// The matcher stays null here, so each call of the batch assess builds a matcher of its own.
Classifier::Classifier(HolderCatalog catalog, std::vector<std::string> mountPaths,
                       std::set<int32_t> ownAncestry, uint32_t currentUID, bool helperAvailable)
    : Classifier(std::make_shared<const HolderCatalog>(std::move(catalog)), nullptr,
                 std::move(mountPaths), std::move(ownAncestry), currentUID, helperAvailable) {}

Classifier::Classifier(HolderCatalog catalog, const std::string& mountPath,
                       std::set<int32_t> ownAncestry, uint32_t currentUID, bool helperAvailable)
    : Classifier(std::move(catalog), std::vector<std::string>{mountPath}, std::move(ownAncestry),
                 currentUID, helperAvailable) {}

namespace {

struct Bundled {
    std::shared_ptr<const HolderCatalog> catalog;
    std::shared_ptr<const HolderMatcher> matcher;
};

// Over a thousand patterns: hashing them takes longer than classifying a few holders.
const Bundled& bundledParts() {
    // The lambda runs once, under the language's thread-safe static initialisation, so concurrent
    // first calls all share one catalog and one matcher.
    static const Bundled parts = [] {
        // The bundled catalog lives as long as the process; the pointer only shares it.
        std::shared_ptr<const HolderCatalog> catalog(&HolderCatalog::bundled(),
                                                     [](const HolderCatalog*) {});
        auto matcher = std::make_shared<const HolderMatcher>(*catalog);
        return Bundled{std::move(catalog), std::move(matcher)};
    }();
    return parts;
}

} // namespace

// Every bundled classifier shares the same catalog and matcher, so only the first call pays for
// hashing the patterns.
Classifier Classifier::bundled(std::vector<std::string> mountPaths, std::set<int32_t> ownAncestry,
                               uint32_t currentUID, bool helperAvailable) {
    const Bundled& parts = bundledParts();
    return Classifier(parts.catalog, parts.matcher, std::move(mountPaths), std::move(ownAncestry),
                      currentUID, helperAvailable);
}

// Calling this early moves the one-time matcher build off the path that classifies first.
void Classifier::prepareBundled() {
    bundledParts();
}

const std::set<std::string, std::less<>>& Classifier::housekeepingFolders() {
    static const std::set<std::string, std::less<>> folders = {".Spotlight-V100", ".fseventsd"};
    return folders;
}

const HolderCatalog::Row& Classifier::builtInRow() {
    // The fallback when the catalog has none of the rows chooseRow asks for: category ask with the
    // action term.
    static const HolderCatalog::Row row = {
        "unknown",         {}, "", "{app}", HolderCategory::ask, "{app} is using the drive.",
        HolderAction::term};
    return row;
}

bool Classifier::passesHousekeeping(const std::string& path) const {
    // Example: with mount /media/usb, "/media/usb/.fseventsd/000" gives first component
    // ".fseventsd" and passes; the mount itself gives an empty component and fails, as does any
    // path on no mount.
    const auto mountPath = mount(path);
    if (!mountPath)
        return false;
    std::string_view rest = std::string_view(path).substr(mountPath->size());
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    const std::string_view first = rest.substr(0, rest.find('/'));
    return !first.empty() && housekeepingFolders().count(first) > 0;
}

const HolderCatalog::Row& Classifier::chooseRow(const Holder& holder) const {
    return chooseRow(holder, nullptr);
}

const HolderCatalog::Row& Classifier::chooseRow(const Holder& holder,
                                                const HolderMatcher* matcher) const {
    // With a matcher the named lookup goes through it; without one the catalog answers on its own.
    const auto namedRow = [&](const ProcessDetails& details) {
        return matcher ? matcher->namedRow(details) : catalog_->namedRow(details);
    };
    const LsofProcess& process = holder.process;
    const ProcessDetails& details = holder.details;

    // The order of checks sets the priority: own ancestry, writing, a named row, another user's
    // process, reading, the cwd row, and last the built-in row. Each catalog row is optional, and
    // a missing one falls through to the next check.
    if (ownAncestry.count(process.pid))
        if (const auto* row = catalog_->row("self"))
            return *row;

    const auto writes = process.writeFiles();
    if (!writes.empty()) {
        // A program that only writes its own housekeeping at the top of the drive keeps its row.
        const auto* named = namedRow(details);
        // Example: a program in the wait category whose only written file is
        // /media/usb/.fseventsd/x keeps its named row instead of becoming writing.
        if (named && named->category == HolderCategory::wait &&
            std::all_of(writes.begin(), writes.end(),
                        [&](const OpenFile& f) { return passesHousekeeping(f.path); }))
            return *named;
        if (const auto* row = catalog_->row("writing"))
            return *row;
    }

    if (const auto* named = namedRow(details))
        return *named;
    if (details.uid != currentUID)
        if (const auto* row = catalog_->row("system"))
            return *row;
    if (!process.readFiles().empty())
        if (const auto* row = catalog_->row("unknown-reading"))
            return *row;
    if (const auto* row = catalog_->row("unknown-cwd"))
        return *row;
    return builtInRow();
}

// The longest mount that contains the path wins, so with /media and /media/usb both listed,
// /media/usb/a belongs to /media/usb; of two equally long matches the first one listed is kept.
std::optional<std::string> Classifier::mount(std::string_view path) const {
    const std::string* best = nullptr;
    for (const auto& m : mountPaths) {
        const bool holds = isAtOrBelow(path, m);
        if (holds && (!best || m.size() > best->size()))
            best = &m;
    }
    if (!best)
        return std::nullopt;
    return *best;
}

// With one mount, /media/usb/dir/f gives "dir/f" and the mount itself gives ""; with two or more
// the mount's last component comes first, as "usb/dir/f" or "usb". A path on no mount gives only
// its last component.
std::string Classifier::relative(std::string_view path) const {
    const auto mountPath = mount(path);
    if (!mountPath)
        return lastPathComponent(path);
    std::string_view rest = path.substr(mountPath->size());
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    if (mountPaths.size() < 2)
        return std::string(rest);
    std::string out = lastPathComponent(*mountPath);
    if (!rest.empty())
        out.append("/").append(rest);
    return out;
}

std::string Classifier::whereText(const std::optional<std::string>& path) const {
    if (!path)
        return "on the drive";
    const std::string r = relative(*path);
    if (r.empty())
        return "at the top level of the drive";
    // With several mounts, a result equal to the mount's bare name can only come from the mount
    // itself, since any deeper path would contain a slash.
    if (mountPaths.size() >= 2)
        if (const auto mountPath = mount(*path); mountPath && r == lastPathComponent(*mountPath))
            return "at the top level of \u201c" + r + "\u201d";
    return "in \u201c" + r + "\u201d";
}

std::string Classifier::fileText(std::string_view path) const {
    const std::string r = relative(path);
    // The top folder itself has no name below the drive: it is said in words.
    if (r.empty())
        return "the drive's top folder";
    if (mountPaths.size() >= 2)
        if (const auto mountPath = mount(path); mountPath && r == lastPathComponent(*mountPath))
            return "the top folder of " + quoted(r);
    return quoted(r);
}

// Example: {"a","b","c"} gives "a, b, and c"; two words take no comma.
std::string Classifier::list(const std::vector<std::string>& words) {
    switch (words.size()) {
    case 0:
        return "";
    case 1:
        return words[0];
    case 2:
        return words[0] + " and " + words[1];
    default:
        break;
    }
    std::string out;
    for (size_t i = 0; i + 1 < words.size(); ++i)
        out.append(words[i]).append(", ");
    return out.append("and ").append(words.back());
}

std::string Classifier::fill(std::string_view templ, const Holder& holder) const {
    return fill(templ, holder, seenOf(holder.process));
}

std::string Classifier::fill(std::string_view templ, const Holder& holder, const Seen& seen) const {
    const std::string& name = holder.details.displayName();

    // Files opened through a descriptor first; a mapped file only when there is nothing else.
    std::string filePhrase = "a file on the drive";
    if (const OpenFile* f = seen.open ? seen.open : seen.mapped)
        filePhrase = fileText(f->path);

    // Composing the names and keeping them in a set counts duplicates and look-alike spellings
    // once, in byte order; no children gives "a program".
    std::set<std::string> distinct;
    for (const auto& child : holder.details.childNames)
        distinct.insert(nfc(child));
    const std::string childrenPhrase =
        distinct.empty() ? "a program" : list({distinct.begin(), distinct.end()});

    std::string out(templ);
    // Both the app and the process placeholders take the display name; with no folder seen, the
    // where placeholder becomes "on the drive".
    replaceAll(out, appPlaceholder, name);
    replaceAll(out, processPlaceholder, name);
    replaceAll(
        out, wherePlaceholder,
        whereText(seen.folder ? std::optional<std::string>(seen.folder->path) : std::nullopt));
    replaceAll(out, filePlaceholder, filePhrase);
    replaceAll(out, childrenPlaceholder, childrenPhrase);
    return out;
}

Assessment Classifier::assess(const Holder& holder) const {
    Assessment a;
    a.holder = holder;
    // A null matcher makes chooseRow use the catalog's own named lookup for this single holder.
    judge(a, nullptr);
    return a;
}

std::string Classifier::quoted(const std::string& text) {
    return "\u201c" + text + "\u201d";
}

std::string Classifier::seenSentence(const Holder& holder) const {
    return seenSentence(holder, seenOf(holder.process));
}

// The first kind of file seen decides the sentence: an open descriptor, then the working folder,
// then a mapped file, then the running program.
std::string Classifier::seenSentence(const Holder& holder, const Seen& seen) const {
    const std::string& name = holder.details.displayName();
    if (seen.open)
        return name + " has " + fileText(seen.open->path) + " open.";
    if (seen.folder)
        return name + " is working " + whereText(seen.folder->path) + ".";
    if (seen.mapped)
        return name + " has " + fileText(seen.mapped->path) + " loaded in its memory.";
    if (seen.program)
        return name + " is running the program " + fileText(seen.program->path) +
               " from the drive.";
    return name + " is using the drive.";
}

std::string Classifier::outputPlace(const std::string& target) const {
    if (target.starts_with("pipe:"))
        return "Its output goes through a pipe to another program, so closing it can cut that "
               "output short.";
    // A target under a mount is shown relative to it, so with one mount "/media/usb/out.txt" reads
    // "out.txt"; any other target is shown as it stands.
    const std::string place = mount(target) ? relative(target) : target;
    return "Its output goes to " + quoted(place) + ", so closing it can leave that file cut short.";
}

std::pair<HolderCategory, std::string> Classifier::sentence(const HolderCatalog::Row& row,
                                                            const Holder& holder) const {
    return sentence(row, holder, seenOf(holder.process));
}

std::pair<HolderCategory, std::string>
Classifier::sentence(const HolderCatalog::Row& row, const Holder& holder, const Seen& seen) const {
    auto [lead, rest] = splitLead(row.text);
    const auto& details = holder.details;
    // What it shows goes to its output: a terminal only when it has one and its output goes
    // there.
    if (!details.hasTerminal() || details.outputCapture())
        for (size_t at; (at = lead.find(inATerminal)) != std::string::npos;)
            lead.erase(at, inATerminal.size());

    // A template that names a file or a folder the holder was not seen with would say more than
    // was seen: its first sentence then says what was.
    const bool fileUnseen = lead.find(filePlaceholder) != std::string::npos && !seen.open;
    // Only the lead is checked; the rest is filled even if it names an unseen file or folder, and
    // fill then falls back to "a file on the drive" or "on the drive".
    const bool folderUnseen = lead.find(wherePlaceholder) != std::string::npos && !seen.folder;
    std::string first =
        fileUnseen || folderUnseen ? seenSentence(holder, seen) : fill(lead, holder, seen);

    // Closing a program whose output goes to a file or a pipe can cut that output short.
    if (row.category == HolderCategory::safe)
        if (const auto capture = details.outputCapture())
            return {HolderCategory::ask, first + " " + outputPlace(*capture)};
    // A one-sentence template returns its lead alone; otherwise the filled rest follows after the
    // single space that splitLead removed.
    if (rest.empty())
        return {row.category, first};
    return {row.category, first + " " + fill(rest, holder, seen)};
}

// Seen is computed once here and passed to both sentence and fill, so the holder's files are
// scanned once per holder.
void Classifier::judge(Assessment& a, const HolderMatcher* matcher) const {
    const Holder& holder = a.holder;
    const HolderCatalog::Row& row = chooseRow(holder, matcher);
    const auto& details = holder.details;
    const Seen seen = seenOf(holder.process);
    auto [category, text] = sentence(row, holder, seen);
    a.rowID = row.id;
    a.category = category;
    a.title = fill(row.title, holder, seen);
    a.sentence = std::move(text);
    a.action = row.action;
    a.isOwnedByUser = details.uid == currentUID;
    // The category tested is the one sentence returned, so a safe row raised to ask for captured
    // output never lets the helper end the process. The process must also belong to another user,
    // have its name on the helper's root-terminable list and write nothing.
    a.helperMayEnd = helperAvailable && category == HolderCategory::safe && !a.isOwnedByUser &&
                     HelperPolicy::rootTerminable().count(details.name) > 0 &&
                     holder.process.writeFiles().empty();
}

std::vector<Assessment> Classifier::assess(const std::vector<Holder>& holders) const {
    // Copies the holders, then hands them to the overload that moves them.
    return assess(std::vector<Holder>(holders));
}

std::vector<Assessment> Classifier::assess(std::vector<Holder>&& holders) const {
    std::optional<HolderMatcher> own;
    // Without a shared matcher, one is built into `own` for this call and lives until the function
    // returns, which keeps the reference valid throughout.
    const HolderMatcher& matcher = matcher_ ? *matcher_ : own.emplace(*catalog_);
    std::vector<Assessment> judged(holders.size());
    // The order is found on small keys; each assessment then moves once.
    struct Key {
        int rank;
        std::string title; // NFC
        int32_t pid;
        size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(holders.size());
    for (size_t i = 0; i < holders.size(); ++i) {
        Assessment& a = judged[i];
        // The holder moves into its assessment before judge runs, so the Seen pointers refer to
        // the stored copy and not to the moved-from one.
        a.holder = std::move(holders[i]);
        judge(a, &matcher);
        keys.push_back({categoryRank(a.category), nfc(a.title), a.holder.process.pid, i});
    }
    // std::string compares as unsigned bytes, which for UTF-8 is code-point order.
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        // The keys order by category rank, then composed title bytes, then pid. Example: two ask
        // holders, "Zip" with pid 9 and "Archiver" with pid 50, come out Archiver first.
        if (a.rank != b.rank)
            return a.rank < b.rank;
        if (const int c = a.title.compare(b.title); c != 0)
            return c < 0;
        return a.pid < b.pid;
    });
    std::vector<Assessment> out;
    out.reserve(keys.size());
    for (const auto& k : keys)
        out.push_back(std::move(judged[k.index]));
    return out;
}

} // namespace quorvel
