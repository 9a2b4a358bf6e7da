/*
 * Reads Linux kernel text (mount entries, swap, memory-map, io_uring and Unix-socket listings)
 * into plain values, and works out which of a disk's mounts an unmount will not take away.
 * unmountReach records where each disk mount sits below a shared parent. PeerGroups::learn must
 * see a table before sources can climb to the groups a mount receives from. staying then keeps
 * each disk mount whose parent's groups match no recorded place, or that has mounts inside it.
 */
#include "Platform/DiskReach.h"

#include "Shared/FileSystem.h"
#include "Shared/Text.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <sys/sysmacros.h>
#include <utility>

namespace quorvel::DiskReach {

namespace {

// Returns the rest of the first field starting with `tag`: "shared:12" with "shared:" gives "12".
std::optional<std::string> tagged(const std::vector<std::string>& fields, std::string_view tag) {
    for (const auto& field : fields)
        if (field.starts_with(tag))
            return field.substr(tag.size());
    return std::nullopt;
}

// The entry itself is skipped, so a mount naming its own id as parent has none.
const MountEntry* parentOf(const MountEntry& entry, const std::vector<MountEntry>& table) {
    for (const auto& candidate : table)
        if (candidate.mountId == entry.parentId && &candidate != &entry)
            return &candidate;
    return nullptr;
}

// The place of a mount below its parent's mount point: "/X" for /media/X under /media.
std::string below(const MountEntry& entry, const MountEntry& parent) {
    // Under "/" the mount point already is the place; cutting one character would drop its leading
    // slash.
    if (parent.mountPoint == "/")
        return entry.mountPoint;
    // A mount point not strictly below the parent's is returned whole rather than cut at an
    // unrelated length.
    if (!isStrictlyBelow(entry.mountPoint, parent.mountPoint))
        return entry.mountPoint;
    return entry.mountPoint.substr(parent.mountPoint.size());
}

// Advances `text` past the word; at the end both are empty, which callers treat as a missing
// field.
std::string_view nextWord(std::string_view& text) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(start);
    const size_t end = text.find_first_of(" \t");
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return word;
}

// Digits of either case, no prefix or sign: "fd" gives 253; empty text or any other character
// gives nullopt.
std::optional<unsigned long> hexNumber(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    unsigned long value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * 16 + static_cast<unsigned long>(digit);
    }
    return value;
}

// Calls `each` with every line of `text`, without its line feed.
template <class Each> void forEachLine(std::string_view text, Each&& each) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        // `each` returning false stops the walk; a last line without a line feed is still passed,
        // as is an empty line in the middle.
        if (!each(text.substr(0, end)))
            return;
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

} // namespace

// The kernel adds this mark to paths of unlinked files: "/m/x (deleted)" gives "/m/x".
std::string withoutDeletedMark(std::string path) {
    constexpr std::string_view mark = " (deleted)";
    if (path.ends_with(mark))
        path.erase(path.size() - mark.size());
    return path;
}

// A mount whose parent is absent from the table or in no shared group adds no place.
UnmountReach unmountReach(const std::vector<MountEntry>& table,
                          const std::function<bool(const MountEntry&)>& isDisks) {
    UnmountReach out;
    for (const auto& entry : table) {
        if (!isDisks(entry))
            continue;
        const MountEntry* parent = parentOf(entry, table);
        if (!parent)
            continue;
        if (const auto group = tagged(parent->propagation, "shared:"))
            out.places.emplace(*group, parent->root, below(entry, *parent));
    }
    return out;
}

// A group that is both shared and a slave is mapped to its master, so sources can climb; equal
// tags add nothing, and a later entry overwrites an earlier one.
void PeerGroups::learn(const std::vector<MountEntry>& table) {
    for (const auto& entry : table) {
        const auto shared = tagged(entry.propagation, "shared:");
        const auto master = tagged(entry.propagation, "master:");
        if (shared && master && *shared != *master)
            masterOf_[*shared] = *master;
    }
}

// The set stops repeats, so a cycle of links ends. Example: "master:5" with 5 learned as a slave
// of 3 gives {5, 3}.
std::set<std::string> PeerGroups::sources(const MountEntry& entry) const {
    std::set<std::string> out;
    std::vector<std::string> pending;
    for (const char* tag : {"shared:", "master:", "propagate_from:"})
        if (auto group = tagged(entry.propagation, tag))
            pending.push_back(std::move(*group));
    while (!pending.empty()) {
        std::string group = std::move(pending.back());
        pending.pop_back();
        if (!out.insert(group).second)
            continue;
        if (const auto master = masterOf_.find(group); master != masterOf_.end())
            pending.push_back(master->second);
    }
    return out;
}

// A mount follows the unmount when one of its parent's groups, with the parent's root and its
// place, was recorded by unmountReach.
std::vector<const MountEntry*> staying(const std::vector<MountEntry>& table,
                                       const std::function<bool(const MountEntry&)>& isDisks,
                                       const UnmountReach& reach, const PeerGroups& groups) {
    std::vector<const MountEntry*> out;
    for (const auto& entry : table) {
        if (!isDisks(entry))
            continue;
        bool follows = false;
        if (const MountEntry* parent = parentOf(entry, table)) {
            const std::string place = below(entry, *parent);
            for (const auto& group : groups.sources(*parent))
                if (reach.places.count({group, parent->root, place})) {
                    follows = true;
                    break;
                }
        }
        // A copy with mounts inside it is left in place by the kernel's unmount.
        const bool hasInside =
            std::any_of(table.begin(), table.end(),
                        [&](const MountEntry& other) { return other.parentId == entry.mountId; });
        if (!follows || hasInside)
            out.push_back(&entry);
    }
    return out;
}

// Only the exact form "mnt:[N]" with a whole number N gives a value.
std::optional<uint64_t> namespaceOfLink(std::string_view link) {
    constexpr std::string_view prefix = "mnt:[";
    if (!link.starts_with(prefix) || !link.ends_with("]"))
        return std::nullopt;
    const auto number =
        parseWhole<uint64_t>(link.substr(prefix.size(), link.size() - prefix.size() - 1));
    return number ? std::optional<uint64_t>(*number) : std::nullopt;
}

// An nsfs mount's root field holds the namespace link text it keeps.
std::optional<uint64_t> keptNamespace(const MountEntry& entry) {
    if (entry.fsType != "nsfs")
        return std::nullopt;
    return namespaceOfLink(entry.root);
}

// Relative paths are dropped; any other file system type gives an empty list.
std::vector<std::string> overlayFolders(const MountEntry& entry) {
    std::vector<std::string> out;
    if (entry.fsType != "overlay")
        return out;
    const auto keep = [&](std::string path) {
        if (path.starts_with("/"))
            out.push_back(std::move(path));
    };
    // Options are separated by commas; a comma in a value is escaped ("\054").
    std::string_view options = entry.superOptions;
    while (!options.empty()) {
        const size_t comma = options.find(',');
        const std::string_view option = options.substr(0, comma);
        options.remove_prefix(comma == std::string_view::npos ? options.size() : comma + 1);
        const size_t equals = option.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view key = option.substr(0, equals);
        // Unescaped only after splitting, so an escaped comma stays inside the value.
        const std::string value = MountTable::unescape(option.substr(equals + 1));
        if (key == "upperdir" || key == "workdir" || key == "lowerdir+" || key == "datadir+") {
            keep(value);
        } else if (key == "lowerdir") {
            // Folders separated by ":" ("::" before data-only ones); "\:" is a colon in a name.
            std::string folder;
            for (size_t i = 0; i < value.size(); ++i) {
                // A backslash takes the next character literally; a lone trailing backslash is
                // kept as is.
                if (value[i] == '\\' && i + 1 < value.size()) {
                    folder += value[++i];
                } else if (value[i] == ':') {
                    // Empty pieces, as between the two colons of "::", are skipped.
                    if (!folder.empty())
                        keep(std::move(folder));
                    folder.clear();
                } else {
                    folder += value[i];
                }
            }
            if (!folder.empty())
                keep(std::move(folder));
        }
    }
    return out;
}

// The first line is a heading; each later one gives path, type and size, with escapes undone and
// the deleted mark stripped, "partition" setting the flag and an unreadable size becoming 0.
std::vector<SwapArea> swapAreas(std::string_view text) {
    std::vector<SwapArea> out;
    bool heading = true;
    forEachLine(text, [&](std::string_view line) {
        if (std::exchange(heading, false))
            return true;
        const std::string_view path = nextWord(line);
        const std::string_view type = nextWord(line);
        const std::string_view size = nextWord(line);
        // A blank line has no path and adds nothing.
        if (path.empty())
            return true;
        out.push_back({withoutDeletedMark(MountTable::unescape(path)), type == "partition",
                       parseWhole<uint64_t>(size).value_or(0)});
        return true;
    });
    return out;
}

// Lines with inode 0 or an unreadable device are skipped; the hex major and minor are joined with
// makedev, so "08:01" becomes major 8, minor 1.
void forEachMappedFile(std::string_view text, const std::function<bool(const MappedFile&)>& each) {
    forEachLine(text, [&](std::string_view line) {
        // address perms offset MM:mm inode path, the device in hexadecimal
        const std::string_view range = nextWord(line);
        nextWord(line); // perms
        nextWord(line); // offset
        const std::string_view device = nextWord(line);
        const std::string_view inode = nextWord(line);
        const size_t colon = device.find(':');
        if (range.empty() || colon == std::string_view::npos)
            return true;
        const auto number = parseWhole<uint64_t>(inode);
        const auto high = hexNumber(device.substr(0, colon));
        const auto low = hexNumber(device.substr(colon + 1));
        if (!number || *number == 0 || !high || !low)
            return true;
        // The path is the rest of the line, so a name with spaces stays whole; it may be empty.
        const size_t start = line.find_first_not_of(" \t");
        const std::string_view path =
            start == std::string_view::npos ? std::string_view() : line.substr(start);
        return each({range, makedev(static_cast<unsigned>(*high), static_cast<unsigned>(*low)),
                     *number, path});
    });
}

// Only lines after the "UserFiles:" heading count; the first that is not an index, ": " and a path
// ends the list.
std::vector<std::string> ringFiles(std::string_view fdinfo) {
    std::vector<std::string> out;
    bool inFiles = false;
    forEachLine(fdinfo, [&](std::string_view line) {
        if (line.starts_with("UserFiles:")) {
            inFiles = true;
            return true;
        }
        if (!inFiles)
            return true;
        // "%5u: path"
        const size_t start = line.find_first_not_of(' ');
        const size_t colon = line.find(": ");
        if (start == std::string_view::npos || colon == std::string_view::npos || colon <= start ||
            !parseWhole<unsigned>(line.substr(start, colon - start)))
            return false; // the next section
        out.push_back(withoutDeletedMark(MountTable::unescape(line.substr(colon + 2))));
        return true;
    });
    return out;
}

std::optional<uint64_t> listeningSocket(std::string_view unixSockets, std::string_view path) {
    constexpr unsigned long acceptsConnections = 0x10000; // __SO_ACCEPTCON
    std::istringstream lines{std::string(unixSockets)};
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        // Num: RefCount Protocol Flags Type St Inode Path (the path last, as it stands)
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode;
        if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode))
            continue;
        std::string rest;
        std::getline(fields, rest);
        // Exactly one space and then `path` must follow the inode, so a socket with no path or
        // another path never matches.
        if (rest.empty() || rest.front() != ' ' || std::string_view(rest).substr(1) != path)
            continue;
        char* end = nullptr;
        // Flags are hexadecimal; only a socket with the accept-connections bit is listening, so a
        // connected one at the same path is passed over.
        const unsigned long bits = std::strtoul(flags.c_str(), &end, 16);
        if (!end || *end != '\0' || !(bits & acceptsConnections))
            continue;
        // An inode that does not parse moves on to the next line.
        if (const auto number = parseWhole<uint64_t>(inode))
            return number;
    }
    return std::nullopt;
}

} // namespace quorvel::DiskReach
