/*
 * Finds what processes hold on given file systems in one walk of /proc, matching cwd, root, exe
 * and descriptor links by path and mapped files by device number. btrfsPlaces builds the
 * FileSystemPlaces that find needs from the mount table; merge folds find's records into lsof's
 * own, and lsofText writes them as lsof field output. linkTarget and trueName later turn a printed
 * name back into a path, through the process's link when it can be read, else by testing readings
 * on disk.
 */
#include "Shared/FileSystemFiles.h"

#include "Shared/FileSystem.h"
#include "Shared/LsofParser.h"
#include "Shared/ProcessFacts.h"
#include "Shared/ProcessFolder.h"
#include "Shared/Text.h"
#include "Shared/Utf8.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace quorvel::FileSystemFiles {

namespace {

// A path under one of a file system's otherMountsBelow belongs to the file system mounted there,
// so that entry is skipped and a later one may still claim it. Example: mountPaths {"/media/a"},
// otherMountsBelow {"/media/a/usb"}: "/media/a/x" is on it, "/media/a/usb/x" is not.
bool onPlaces(std::string_view path, const std::vector<FileSystemPlaces>& all) {
    for (const auto& places : all) {
        if (std::any_of(places.otherMountsBelow.begin(), places.otherMountsBelow.end(),
                        [&](const std::string& other) { return isAtOrBelow(path, other); }))
            continue;
        if (std::any_of(places.mountPaths.begin(), places.mountPaths.end(),
                        [&](const std::string& m) { return isAtOrBelow(path, m); }))
            return true;
    }
    return false;
}

// A mapped file shows the file system's device number rather than a subvolume's, so mappings are
// matched here by device instead of by path.
bool isDevice(unsigned major, unsigned minor, const std::vector<FileSystemPlaces>& all) {
    return std::any_of(all.begin(), all.end(), [&](const FileSystemPlaces& places) {
        return places.major == major && places.minor == minor;
    });
}

// lsof's name for the kind of file behind a link of the process.
std::string fileType(const ProcessFolder& process, const char* link) {
    struct statx st {};
    // The type is empty when the link cannot be looked at or names another kind of file; lsofText
    // then writes no "t" line.
    if (!process.stat(link, st))
        return "";
    switch (st.stx_mode & S_IFMT) {
    case S_IFREG:
        return "REG";
    case S_IFDIR:
        return "DIR";
    case S_IFIFO:
        return "FIFO";
    case S_IFCHR:
        return "CHR";
    case S_IFBLK:
        return "BLK";
    case S_IFSOCK:
        return "sock";
    default:
        return "";
    }
}

// The access of a descriptor from the flags in its fdinfo: none for one opened O_PATH.
std::optional<char> fdAccess(const ProcessFolder& process, const std::string& fd) {
    const auto text = process.read(("fdinfo/" + fd).c_str());
    if (!text)
        return std::nullopt;
    const size_t at = text->find("flags:");
    if (at == std::string::npos)
        return std::nullopt;
    // The number after "flags:" is octal and strtoul skips the spaces before it. Example: 0100002
    // has access bits 2, O_RDWR, giving 'u'; plain O_RDONLY (0) falls to 'r'.
    const unsigned long flags = std::strtoul(text->c_str() + at + 6, nullptr, 8);
    if (flags & O_PATH)
        return std::nullopt;
    switch (flags & O_ACCMODE) {
    case O_WRONLY:
        return 'w';
    case O_RDWR:
        return 'u';
    default:
        return 'r';
    }
}

// A command such as "-bash" is reported as "bash".
std::string dropLeadingMinus(std::string name) {
    if (!name.empty() && name.front() == '-')
        name.erase(0, 1);
    return name;
}

// A name as lsof writes it in a field: every byte that could end the line or read as an escape
// given as \xNN.
std::string encoded(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // Example: a newline becomes "\x0a", four characters that with the terminating zero fill
        // `escape` exactly, so the name stays on its own field line.
        if (byte < 0x20 || byte == 0x7f || c == '\\' || c == '^') {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Its working folder, root and program file there.
void addPlaces(const ProcessFolder& process, const std::vector<FileSystemPlaces>& places,
               std::vector<OpenFile>& files) {
    // Each pair maps a link of the process folder to lsof's descriptor name: "cwd" stays "cwd",
    // "root" becomes "rtd", "exe" becomes "txt"; these entries carry no access.
    for (const auto& [link, fd] :
         {std::pair<const char*, const char*>{"cwd", "cwd"}, {"root", "rtd"}, {"exe", "txt"}})
        if (auto target = process.link(link); target && onPlaces(target.path, places))
            files.emplace_back(fd, std::nullopt, fileType(process, link), repairUtf8(target.path));
}

// Its mapped files there, each once, a deleted one as lsof names it.
void addMapped(const ProcessFolder& process, const std::vector<FileSystemPlaces>& places,
               std::vector<OpenFile>& files) {
    const auto maps = process.read("maps");
    if (!maps)
        return;
    // address perms offset MM:mm inode path, the device in hexadecimal
    std::istringstream in(*maps);
    std::set<std::string> seen;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string address, perms, offset, device, inode;
        // Inode 0 marks a mapping with no file behind it (anonymous memory, the stack), so it is
        // dropped before its device is parsed.
        if (!(fields >> address >> perms >> offset >> device >> inode) || inode == "0")
            continue;
        unsigned major = 0, minor = 0;
        // The device field is hexadecimal, so "08:11" gives major 8 and minor 17.
        if (std::sscanf(device.c_str(), "%x:%x", &major, &minor) != 2 ||
            !isDevice(major, minor, places))
            continue;
        std::string path;
        std::getline(fields >> std::ws, path);
        // The kernel appends " (deleted)", ten characters, to a removed file's path; it is cut off
        // and the record is "DEL" instead of "mem". `seen` keys on the cut path, so the first
        // mapping of a name decides its record.
        const bool deleted = path.ends_with(" (deleted)");
        if (deleted)
            path.resize(path.size() - 10);
        if (!path.empty() && seen.insert(path).second)
            files.emplace_back(deleted ? "DEL" : "mem", std::nullopt, "REG", repairUtf8(path));
    }
}

// Its descriptors of files there.
void addDescriptors(const ProcessFolder& process, const std::vector<FileSystemPlaces>& places,
                    std::vector<OpenFile>& files) {
    // Each entry of fd/ is a number such as "3"; its link target decides whether it counts and its
    // fdinfo gives the access. A descriptor whose link cannot be read is left out.
    process.forEachIn("fd", [&](int, const char* name) {
        const std::string link = "fd/" + std::string(name);
        if (auto target = process.link(link.c_str()); target && onPlaces(target.path, places))
            files.emplace_back(name, fdAccess(process, name), fileType(process, link.c_str()),
                               repairUtf8(target.path));
        return true;
    });
}

// What the process holds there, as lsof's records name it.
std::vector<OpenFile> filesOn(const ProcessFolder& process,
                              const std::vector<FileSystemPlaces>& places) {
    std::vector<OpenFile> files;
    addPlaces(process, places, files);
    addMapped(process, places, files);
    addDescriptors(process, places, files);
    return files;
}

} // namespace

std::vector<FileSystemPlaces> btrfsPlaces(const std::vector<std::string>& mountPaths,
                                          const std::vector<MountEntry>& table) {
    std::vector<FileSystemPlaces> out;
    for (const auto& entry : table) {
        // Only btrfs mounts at one of the given paths count; mounts sharing device numbers form
        // one entry, each mount path listed once.
        if (entry.fsType != "btrfs" ||
            std::find(mountPaths.begin(), mountPaths.end(), entry.mountPoint) == mountPaths.end())
            continue;
        auto same = std::find_if(out.begin(), out.end(), [&](const auto& p) {
            return p.major == entry.major && p.minor == entry.minor;
        });
        if (same == out.end())
            same = out.insert(out.end(), {entry.major, entry.minor, {}, {}});
        if (std::find(same->mountPaths.begin(), same->mountPaths.end(), entry.mountPoint) ==
            same->mountPaths.end())
            same->mountPaths.push_back(entry.mountPoint);
    }
    // A mount of another device strictly below one of the group's paths goes to otherMountsBelow.
    // Example: btrfs 0:40 at "/media/a" and 8:17 at "/media/a/usb" give {"/media/a/usb"}; a
    // further mount of 0:40 below stays part of it.
    for (auto& places : out)
        for (const auto& entry : table)
            if (entry.major != places.major || entry.minor != places.minor)
                for (const auto& m : places.mountPaths)
                    if (isStrictlyBelow(entry.mountPoint, m))
                        places.otherMountsBelow.push_back(entry.mountPoint);
    return out;
}

std::vector<LsofProcess> find(const std::vector<FileSystemPlaces>& places,
                              const std::string& procRoot) {
    std::vector<LsofProcess> out;
    if (places.empty())
        return out;
    ProcessList(procRoot).forEach([&](const ProcessFolder& process) {
        auto files = filesOn(process, places);
        // A process with nothing there gets no record; one whose stat cannot be read keeps its
        // record with an empty command and no parent pid.
        if (files.empty())
            return true;
        const auto stat = ProcessFacts::readStat(process);
        const auto uid = ProcessFacts::effectiveUid(process);
        out.emplace_back(
            process.pid(), stat ? dropLeadingMinus(repairUtf8(stat->comm)) : std::string(), uid,
            stat ? std::optional<int32_t>(stat->ppid) : std::nullopt, std::move(files));
        return true;
    });
    return out;
}

bool merge(std::vector<LsofProcess>& records, std::vector<LsofProcess> extra, int32_t ownPid) {
    bool added = false;
    for (auto& record : extra) {
        if (record.pid == ownPid)
            continue;
        auto known = std::find_if(records.begin(), records.end(),
                                  [&](const LsofProcess& r) { return r.pid == record.pid; });
        if (known == records.end()) {
            records.push_back(std::move(record));
            added = true;
            continue;
        }
        // Files match on descriptor and path together. Example: a known "3" at "/media/a/x" drops
        // extra's "3" at "/media/a/x" but takes its "mem" at "/media/a/lib.so".
        for (auto& file : record.files)
            if (std::none_of(known->files.begin(), known->files.end(), [&](const OpenFile& f) {
                    return f.fd == file.fd && f.path == file.path;
                })) {
                known->files.push_back(std::move(file));
                added = true;
            }
    }
    return added;
}

std::string lsofText(const std::vector<LsofProcess>& records) {
    std::string out;
    for (const auto& record : records) {
        // Fields come as p, c, R, u per process and f, a, t, n per file; R, u, a and t are left
        // out when unknown, so pid 100 without its stat starts "p100\nc\n".
        out += "p" + std::to_string(record.pid) + "\n";
        out += "c" + encoded(record.command) + "\n";
        if (record.ppid)
            out += "R" + std::to_string(*record.ppid) + "\n";
        if (record.uid)
            out += "u" + std::to_string(*record.uid) + "\n";
        for (const auto& file : record.files) {
            out += "f" + file.fd + "\n";
            if (file.access)
                out += std::string("a") + *file.access + "\n";
            if (!file.type.empty())
                out += "t" + file.type + "\n";
            out += "n" + encoded(file.path) + "\n";
        }
    }
    return out;
}

std::optional<std::string> linkTarget(const std::string& procRoot, int32_t pid,
                                      std::string_view fd) {
    std::string link;
    // "mem" and "DEL" name mappings without a link of their own, and so does any field that is
    // neither one of these names nor a number: both give none.
    if (fd == "cwd")
        link = "cwd";
    else if (fd == "rtd")
        link = "root";
    else if (fd == "txt")
        link = "exe";
    else if (parseWhole<int>(fd))
        link = "fd/" + std::string(fd);
    else
        return std::nullopt;
    auto target = ProcessFolder::named(procRoot, pid).link(link.c_str());
    if (!target)
        return std::nullopt;
    return std::move(target.path);
}

std::optional<std::string> trueName(std::string_view printed,
                                    const std::optional<std::string>& linkTarget) {
    // The link is used only when LsofParser::canMean says the printed text could stand for it;
    // otherwise the printed name is looked up on disk.
    if (linkTarget && LsofParser::canMean(printed, *linkTarget))
        return repairUtf8(*linkTarget);
    // The process's link cannot be read (another user's, or one that ended): a look at the path.
    if (!printed.starts_with('/'))
        return std::nullopt;
    // 2 to the number of caret pairs: past these a name is known only by its process's link.
    constexpr size_t maxReadingsLookedAt = 16;
    for (const auto& reading : LsofParser::readings(printed, maxReadingsLookedAt)) {
        struct stat st {};
        // lstat does not follow a link in the last component, so a reading that is itself a
        // dangling symbolic link still counts as existing.
        if (::lstat(reading.c_str(), &st) == 0)
            return repairUtf8(reading);
    }
    return std::nullopt;
}

} // namespace quorvel::FileSystemFiles
