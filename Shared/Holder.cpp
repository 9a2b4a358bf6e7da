/*
 * Answers questions about lsof records and process facts: whether an open file is written to a
 * kind of file that keeps data, where a process's standard streams lead, and which entries only
 * mark presence. Category and action enums map to and from their texts by index into parallel
 * tables, so each table's order must follow its enum's declaration order. Assessment combines
 * ownership, category and action to decide whether a holder may be closed, and OpenFile gets a
 * hash over all its fields.
 */
#include "Shared/Holder.h"

#include <algorithm>
#include <array>

namespace quorvel {

namespace {

// Matches by prefix, so "/dev/tty", "/dev/tty1" and "/dev/ttyS0" all count, as does every
// pseudo-terminal.
bool isTerminal(std::string_view target) {
    return target.starts_with("/dev/pts/") || target.starts_with("/dev/tty") ||
           target == "/dev/console";
}

} // namespace

bool OpenFile::isWrite() const {
    // Access 'r' or none is never a write; only 'w' and 'u' go on to the type check.
    if (!access || (*access != 'w' && *access != 'u'))
        return false;
    // lsof's names for pipes, sockets and device nodes.
    static constexpr std::string_view notStored[] = {"FIFO", "PIPE", "CHR",  "BLK",     "sock",
                                                     "unix", "IPv4", "IPv6", "netlink", "pack"};
    for (std::string_view t : notStored)
        if (type == t)
            return false;
    return true;
}

bool ProcessDetails::hasTerminal() const {
    // Unread streams leave the vector empty, and any_of over nothing gives false.
    return std::any_of(standardStreams.begin(), standardStreams.end(),
                       [](const std::string& s) { return isTerminal(s); });
}

std::optional<std::string> ProcessDetails::outputCapture() const {
    // Standard output alone: standard error is where messages go, and on many desktops it is one
    // session log for every program, which closing a program cuts nothing of.
    if (standardStreams.size() < 2)
        return std::nullopt;
    const std::string& target = standardStreams[1];
    // A pipe is returned in its /proc form, such as "pipe:[812]".
    if (target.starts_with("pipe:"))
        return target;
    // A path outside /dev is a file; "socket:[…]" and "anon_inode:…" are no paths.
    if (target.starts_with("/") && !target.starts_with("/dev/"))
        return target;
    // A terminal, another device, a socket or a closed stream ("") captures nothing.
    return std::nullopt;
}

std::vector<OpenFile> LsofProcess::writeFiles() const {
    std::vector<OpenFile> out;
    // This and readFiles split the non-presence entries by isWrite, so together they hold every
    // entry except cwd, rtd and txt.
    for (const auto& f : files)
        if (!f.isPresenceOnly() && f.isWrite())
            out.push_back(f);
    return out;
}

std::vector<OpenFile> LsofProcess::readFiles() const {
    std::vector<OpenFile> out;
    for (const auto& f : files)
        if (!f.isPresenceOnly() && !f.isWrite())
            out.push_back(f);
    return out;
}

std::optional<std::string> LsofProcess::cwd() const {
    // Gives the first presence-only entry in record order, whichever of cwd, rtd or txt it is.
    for (const auto& f : files)
        if (f.isPresenceOnly())
            return f.path;
    return std::nullopt;
}

namespace {
// Indexed by the enum's underlying value: categoryRaw[3] is "block" for HolderCategory::block.
constexpr std::array<std::string_view, 5> categoryRaw = {"safe", "ask", "wait", "block", "self"};
constexpr std::array<std::string_view, 7> actionRaw = {"hup",  "term", "quit",         "wexel-stop",
                                                       "wait", "none", "spotlight-off"};
// Same order as actionRaw, with the hyphenated names in camel case.
constexpr std::array<std::string_view, 7> actionCase = {"hup",  "term", "quit",        "wexelStop",
                                                        "wait", "none", "spotlightOff"};
} // namespace

std::string_view rawText(HolderCategory c) {
    return categoryRaw[static_cast<size_t>(c)];
}
std::string_view rawText(HolderAction a) {
    return actionRaw[static_cast<size_t>(a)];
}
std::string_view caseName(HolderAction a) {
    return actionCase[static_cast<size_t>(a)];
}

// A linear search; unknown text gives none.
std::optional<HolderCategory> holderCategoryFromRaw(std::string_view raw) {
    for (size_t i = 0; i < categoryRaw.size(); ++i)
        if (categoryRaw[i] == raw)
            return static_cast<HolderCategory>(i);
    return std::nullopt;
}

// Only the hyphenated form matches, so "wexelStop" gives none.
std::optional<HolderAction> holderActionFromRaw(std::string_view raw) {
    for (size_t i = 0; i < actionRaw.size(); ++i)
        if (actionRaw[i] == raw)
            return static_cast<HolderAction>(i);
    return std::nullopt;
}

bool Assessment::isClosable() const {
    const bool mayAct = isOwnedByUser || helperMayEnd;
    const bool categoryAllows = category == HolderCategory::safe || category == HolderCategory::ask;
    const bool actionCloses = action == HolderAction::hup || action == HolderAction::term ||
                              action == HolderAction::quit || action == HolderAction::wexelStop;
    // wait, none and spotlightOff never close, nor do the wait, block and self categories.
    return mayAct && categoryAllows && actionCloses;
}

} // namespace quorvel

size_t std::hash<quorvel::OpenFile>::operator()(const quorvel::OpenFile& f) const noexcept {
    size_t h = std::hash<std::string>()(f.fd);
    const auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    // Absent access mixes 0 and any present byte mixes its value plus one ('w', 119, mixes 120),
    // so the two never coincide.
    mix(f.access ? static_cast<unsigned char>(*f.access) + 1u : 0u);
    mix(std::hash<std::string>()(f.type));
    mix(std::hash<std::string>()(f.path));
    return h;
}
