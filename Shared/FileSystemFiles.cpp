#include "Shared/FileSystemFiles.h"

#include "Shared/FileSystem.h"
#include "Shared/LsofParser.h"
#include "Shared/ProcessFacts.h"
#include "Shared/Text.h"
#include "Shared/Utf8.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace quorvel::FileSystemFiles {

namespace {

bool isBelow(std::string_view path, std::string_view folder) {
    if (folder == "/")
        return path.starts_with("/");
    return path == folder ||
           (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

bool onPlaces(std::string_view path, const std::vector<FileSystemPlaces>& all) {
    for (const auto& places : all) {
        if (std::any_of(places.otherMountsBelow.begin(), places.otherMountsBelow.end(),
                        [&](const std::string& other) { return isBelow(path, other); }))
            continue;
        if (std::any_of(places.mountPaths.begin(), places.mountPaths.end(),
                        [&](const std::string& m) { return isBelow(path, m); }))
            return true;
    }
    return false;
}

bool isDevice(unsigned major, unsigned minor, const std::vector<FileSystemPlaces>& all) {
    return std::any_of(all.begin(), all.end(), [&](const FileSystemPlaces& places) {
        return places.major == major && places.minor == minor;
    });
}

// lsof's name for the kind of file behind a descriptor.
std::string fileType(const std::string& link) {
    struct stat st {};
    if (::stat(link.c_str(), &st) != 0)
        return "";
    switch (st.st_mode & S_IFMT) {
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
std::optional<char> fdAccess(const std::string& fdinfo) {
    const auto text = readFile(fdinfo);
    if (!text)
        return std::nullopt;
    const size_t at = text->find("flags:");
    if (at == std::string::npos)
        return std::nullopt;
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

} // namespace

std::vector<FileSystemPlaces> btrfsPlaces(const std::vector<std::string>& mountPaths,
                                          const std::vector<MountEntry>& table) {
    std::vector<FileSystemPlaces> out;
    for (const auto& entry : table) {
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
    for (auto& places : out)
        for (const auto& entry : table)
            if (entry.major != places.major || entry.minor != places.minor)
                for (const auto& m : places.mountPaths)
                    if (entry.mountPoint.size() > m.size() && entry.mountPoint.starts_with(m) &&
                        entry.mountPoint[m.size()] == '/')
                        places.otherMountsBelow.push_back(entry.mountPoint);
    return out;
}

std::vector<LsofProcess> find(const std::vector<FileSystemPlaces>& places,
                              const std::string& procRoot) {
    std::vector<LsofProcess> out;
    if (places.empty())
        return out;
    std::error_code ec;
    for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = parseWhole<int32_t>(it->path().filename().string());
        if (!pid)
            continue;
        const std::string dir = it->path().string();
        std::vector<OpenFile> files;
        for (const auto& [link, fd] : {std::pair<const char*, const char*>{"/cwd", "cwd"},
                                       {"/root", "rtd"},
                                       {"/exe", "txt"}})
            if (auto target = readLink(dir + link); target && onPlaces(target.path, places))
                files.emplace_back(fd, std::nullopt, fileType(dir + link), repairUtf8(target.path));
        if (auto maps = readFile(dir + "/maps")) {
            // address perms offset MM:mm inode path, the device in hexadecimal
            std::istringstream in(*maps);
            std::set<std::string> seen;
            for (std::string line; std::getline(in, line);) {
                std::istringstream fields(line);
                std::string address, perms, offset, device, inode;
                if (!(fields >> address >> perms >> offset >> device >> inode) || inode == "0")
                    continue;
                unsigned major = 0, minor = 0;
                if (std::sscanf(device.c_str(), "%x:%x", &major, &minor) != 2 ||
                    !isDevice(major, minor, places))
                    continue;
                std::string path;
                std::getline(fields >> std::ws, path);
                const bool deleted = path.ends_with(" (deleted)");
                if (deleted)
                    path.resize(path.size() - 10);
                if (!path.empty() && seen.insert(path).second)
                    files.emplace_back(deleted ? "DEL" : "mem", std::nullopt, "REG",
                                       repairUtf8(path));
            }
        }
        for (fs::directory_iterator fd(dir + "/fd", ec), fdEnd; !ec && fd != fdEnd;
             fd.increment(ec)) {
            const std::string name = fd->path().filename().string();
            const std::string link = dir + "/fd/" + name;
            if (auto target = readLink(link); target && onPlaces(target.path, places))
                files.emplace_back(name, fdAccess(dir + "/fdinfo/" + name), fileType(link),
                                   repairUtf8(target.path));
        }
        ec.clear();
        if (files.empty())
            continue;
        const auto stat = ProcessFacts::readStat(*pid, procRoot);
        const auto uid = ProcessFacts::effectiveUid(*pid, procRoot);
        out.emplace_back(*pid, stat ? dropLeadingMinus(repairUtf8(stat->comm)) : std::string(), uid,
                         stat ? std::optional<int32_t>(stat->ppid) : std::nullopt,
                         std::move(files));
    }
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
    auto target = readLink(procRoot + "/" + std::to_string(pid) + "/" + link);
    if (!target)
        return std::nullopt;
    return std::move(target.path);
}

std::optional<std::string> trueName(std::string_view printed,
                                    const std::optional<std::string>& linkTarget) {
    if (linkTarget && LsofParser::canMean(printed, *linkTarget))
        return repairUtf8(*linkTarget);
    // The process's link cannot be read (another user's, or one that ended): a look at the path.
    if (!printed.starts_with('/'))
        return std::nullopt;
    // 2 to the number of caret pairs: past these a name is known only by its process's link.
    constexpr size_t maxReadingsLookedAt = 16;
    for (const auto& reading : LsofParser::readings(printed, maxReadingsLookedAt)) {
        struct stat st {};
        if (::lstat(reading.c_str(), &st) == 0)
            return repairUtf8(reading);
    }
    return std::nullopt;
}

} // namespace quorvel::FileSystemFiles
