#include "Platform/LinuxDiskControl.h"

#include "Platform/DiskReach.h"
#include "Platform/LinuxDiskSession.h"
#include "Shared/DiskNames.h"
#include "Shared/FileSystem.h"
#include "Shared/HelperPolicy.h"
#include "Shared/MountTable.h"
#include "Shared/ProcessFacts.h"
#include "Shared/RemovableMount.h"
#include "Shared/Result.h"
#include "Shared/Text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <linux/blkpg.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <map>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvel {

namespace {

// The one-line value of a sysfs attribute ("8:17", "0").
std::string readLine(const std::string& path) {
    return trimmed(readProcessRecord(path).value_or(""));
}

dev_t numberOf(const std::string& text) {
    unsigned high = 0, low = 0;
    return std::sscanf(text.c_str(), "%u:%u", &high, &low) == 2 ? makedev(high, low) : 0;
}

// How long the eject waits for the short reads of a new or changed disk by udev's rules and udisks.
constexpr auto probeWait = std::chrono::seconds(2);

// Calls `each` with the name of every entry of the open folder `dir` but "." and "..", until it
// answers false. Straight getdents64 calls: a walk of /proc opens a folder per process, and the
// directory stream would add a stat of each. /proc fills a call's buffer as far as its entries go,
// and its entries are short, so a call that leaves much of the buffer unused read the last of them
// (`procFolder`): one call less for each folder.
template <class Each> void forEachEntry(int dir, Each&& each, bool procFolder = false) {
    if (dir < 0)
        return;
    alignas(8) char buffer[16384];
    for (;;) {
        const ssize_t size = ::getdents64(dir, buffer, sizeof buffer);
        if (size <= 0)
            return;
        for (ssize_t at = 0; at < size;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            if (!each(entry->d_name))
                return;
        }
        if (procFolder && size < static_cast<ssize_t>(sizeof buffer) - 1024)
            return;
    }
}

// The names in a folder, read with plain system calls: the eject reads sysfs folders several
// times.
std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> out;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    forEachEntry(dir, [&](const char* name) {
        out.emplace_back(name);
        return true;
    });
    if (dir >= 0)
        ::close(dir);
    return out;
}

// The type and numbers of a file through a /proc link or a path. Those never change, so no
// network or FUSE server is asked for fresh attributes, and no automount is set off.
bool statAt(int dir, const char* name, struct statx& out, int flags = 0) {
    return ::statx(dir, name, flags | AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT,
                   STATX_TYPE | STATX_INO | STATX_SIZE, &out) == 0;
}

dev_t deviceOf(const struct statx& info) {
    return makedev(info.stx_dev_major, info.stx_dev_minor);
}

dev_t nodeOf(const struct statx& info) {
    return makedev(info.stx_rdev_major, info.stx_rdev_minor);
}

bool isBelowAny(const std::string& path, const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
        return path == folder || isBelow(path, folder);
    });
}

// What the walk over /proc looks for.
struct WalkFor {
    std::set<dev_t> fileSystems; // device numbers of the file systems (st_dev)
    std::set<dev_t> nodes{};     // device numbers of the disk's devices (st_rdev); empty: none
    std::vector<std::string> mountPoints{}; // files registered with io_uring below these count
    bool views = false;                     // note mount namespaces
};

// What one process holds of a disk.
struct ProcessReach {
    int32_t pid = 0;
    bool usesFiles = false;               // working folder, root, an open or a mapped file there
    std::vector<std::string> nodes{};     // its device nodes it has open or mapped
    std::vector<std::string> ringFiles{}; // files there it has registered with io_uring
    uint64_t view = 0;                    // its mount namespace
    // Mount namespaces it keeps open by a descriptor: their inode and that descriptor's link.
    std::vector<std::pair<uint64_t, std::string>> keptViews{};

    bool holds() const {
        return usesFiles || !nodes.empty() || !ringFiles.empty() || !keptViews.empty();
    }
};

struct Walked {
    std::vector<ProcessReach> processes; // those that hold it, and all in other namespaces
    uint64_t ownView = 0;                // 0: namespaces cannot be told apart
    size_t unreadable = 0;               // processes this user may not look at
};

// The device nodes, files and namespaces that process `pid` holds, read relative to the open
// /proc folder `proc`. `denied` when some of it was not ours to read. A process costs about ten
// system calls and one per descriptor (each several microseconds on a virtual machine), so no
// more are made than the answer needs.
ProcessReach reachOf(int proc, int32_t pid, const WalkFor& what, uint64_t ownView, dev_t nsfs,
                     dev_t devFolder, std::map<std::pair<dev_t, uint64_t>, dev_t>& mappedNodes,
                     bool& denied) {
    ProcessReach out{.pid = pid};
    const std::string dir = std::to_string(pid) + "/";
    const auto at = [&](const char* name) { return dir + name; };
    struct statx info {};
    // A kernel thread (or a process that has ended) runs no program and holds no files; the
    // program's own file counts as a mapped one.
    if (!statAt(proc, at("exe").c_str(), info)) {
        denied = errno == EACCES;
        return out;
    }
    out.usesFiles = what.fileSystems.count(deviceOf(info)) > 0;
    if (what.views && ownView) {
        if (statAt(proc, at("ns/mnt").c_str(), info))
            out.view = info.stx_ino;
        else
            denied |= errno == EACCES;
    }
    for (const char* link : {"cwd", "root"}) {
        if (statAt(proc, at(link).c_str(), info))
            out.usesFiles |= what.fileSystems.count(deviceOf(info)) > 0;
        else
            denied |= errno == EACCES;
    }

    const int fdDir = ::openat(proc, at("fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0)
        denied |= errno == EACCES;
    forEachEntry(
        fdDir,
        [&](const char* fd) {
            if (!statAt(fdDir, fd, info)) {
                // The right to look is the process's, not the descriptor's: none of the rest
                // opens.
                denied |= errno == EACCES;
                return errno != EACCES;
            }
            const unsigned type = info.stx_mode & S_IFMT;
            if (what.fileSystems.count(deviceOf(info))) {
                out.usesFiles = true;
            } else if (type == S_IFBLK && what.nodes.count(nodeOf(info))) {
                if (auto link = readLinkAt(fdDir, fd))
                    out.nodes.push_back(std::move(link.path));
            } else if (type == 0 && !what.mountPoints.empty()) {
                // An anonymous inode: an io_uring instance lists its registered files.
                if (readLinkAt(fdDir, fd).path == "anon_inode:[io_uring]")
                    for (auto& file : DiskReach::ringFiles(
                             readProcessFile(proc, (dir + "fdinfo/" + fd).c_str()).value_or("")))
                        if (isBelowAny(file, what.mountPoints))
                            out.ringFiles.push_back(std::move(file));
            } else if (what.views && nsfs && deviceOf(info) == nsfs && info.stx_ino != ownView &&
                       info.stx_ino != out.view) {
                const auto link = readLinkAt(fdDir, fd);
                if (const auto view = DiskReach::namespaceOfLink(link.path))
                    out.keptViews.emplace_back(*view, dir + "fd/" + fd);
            }
            return true;
        },
        true);
    if (fdDir >= 0)
        ::close(fdDir);

    const auto maps = readProcessFile(proc, at("maps").c_str());
    if (maps)
        DiskReach::forEachMappedFile(*maps, [&](const DiskReach::MappedFile& file) {
            if (what.fileSystems.count(file.device)) {
                out.usesFiles = true;
                return true;
            }
            // A device mapped into memory shows the number of its node's file system; the node
            // itself tells which device it is. Only nodes in /dev are looked at: a look at every
            // other mapped file (each library of each program) would cost more than the rest of
            // the walk. Each is looked at once in a walk.
            if (what.nodes.empty() || (file.device != devFolder && !file.path.starts_with("/dev/")))
                return true;
            auto [known, fresh] = mappedNodes.try_emplace({file.device, file.inode}, 0);
            if (fresh) {
                const std::string entry = dir + "map_files/" + std::string(file.range);
                struct statx node {};
                if (statAt(proc, entry.c_str(), node) ||
                    (statAt(AT_FDCWD, std::string(file.path).c_str(), node) &&
                     node.stx_ino == file.inode && deviceOf(node) == file.device))
                    if ((node.stx_mode & S_IFMT) == S_IFBLK)
                        known->second = nodeOf(node);
            }
            if (known->second && what.nodes.count(known->second)) {
                std::string path(file.path);
                if (std::find(out.nodes.begin(), out.nodes.end(), path) == out.nodes.end())
                    out.nodes.push_back(std::move(path));
            }
            return true;
        });
    return out;
}

// One walk over every process in `proc` but this one.
Walked walkProcesses(const std::string& proc, const std::string& dev, const WalkFor& what) {
    Walked out;
    struct statx self {};
    dev_t nsfs = 0;
    if (what.views && statAt(AT_FDCWD, (proc + "/self/ns/mnt").c_str(), self)) {
        out.ownView = self.stx_ino;
        nsfs = deviceOf(self);
    }
    struct statx devInfo {};
    const dev_t devFolder = statAt(AT_FDCWD, dev.c_str(), devInfo) ? deviceOf(devInfo) : 0;
    std::map<std::pair<dev_t, uint64_t>, dev_t> mappedNodes;
    const int32_t me = ::getpid();
    const int procDir = ::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    forEachEntry(
        procDir,
        [&](const char* entry) {
            const auto pid = parseWhole<int32_t>(entry);
            if (!pid || *pid <= 0 || *pid == me)
                return true;
            bool denied = false;
            auto reach =
                reachOf(procDir, *pid, what, out.ownView, nsfs, devFolder, mappedNodes, denied);
            if (denied)
                ++out.unreadable;
            if (reach.holds() || (reach.view && reach.view != out.ownView))
                out.processes.push_back(std::move(reach));
            return true;
        },
        true);
    if (procDir >= 0)
        ::close(procDir);
    return out;
}

// The mount table of the mount namespace kept by the nsfs file at `path`, as a process there
// sees it: a child joins the namespace and its table is read; absent when the namespace cannot be
// joined (only an administrator may).
std::optional<std::string> tableOfNamespace(const std::string& path, const std::string& proc) {
    const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0)
        return std::nullopt;
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        ::close(ns);
        return std::nullopt;
    }
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        ::close(ns);
        ::close(ready[0]);
        ::close(ready[1]);
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // System calls only: this process may have had other threads.
        ::close(hold[1]);
        char answer = ::setns(ns, CLONE_NEWNS) == 0 ? '1' : '0';
        (void)!::write(ready[1], &answer, 1);
        (void)!::read(hold[0], &answer, 1);
        ::_exit(0);
    }
    ::close(ns);
    ::close(ready[1]);
    ::close(hold[0]);
    std::optional<std::string> out;
    char answer = 0;
    if (child > 0 && ::read(ready[0], &answer, 1) == 1 && answer == '1')
        out = readFile(proc + "/" + std::to_string(child) + "/mountinfo");
    ::close(ready[0]);
    ::close(hold[1]);
    if (child > 0)
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    return out;
}

// A file whose path is given relative to a folder of a file system that no process can reach
// any more (a swap file switched on through a bind that was then detached): looked for below
// `top`, on its file system, folder by folder, in a bounded number of folders.
std::optional<std::string> findBelow(const std::string& top, const std::string& relative,
                                     uint64_t atLeastBytes) {
    constexpr size_t most = 4096;
    struct statx topInfo {};
    if (!relative.starts_with("/") || !statAt(AT_FDCWD, top.c_str(), topInfo, AT_SYMLINK_NOFOLLOW))
        return std::nullopt;
    const dev_t device = deviceOf(topInfo);
    std::vector<std::string> folders = {top};
    for (size_t next = 0; next < folders.size(); ++next) {
        const std::string folder = folders[next];
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (dir < 0)
            continue;
        struct statx info {};
        if (statAt(dir, relative.c_str() + 1, info, AT_SYMLINK_NOFOLLOW) &&
            (info.stx_mode & S_IFMT) == S_IFREG && deviceOf(info) == device &&
            info.stx_size >= atLeastBytes) {
            ::close(dir);
            return folder + relative;
        }
        forEachEntry(dir, [&](const char* name) {
            struct statx child {};
            if (folders.size() < most && statAt(dir, name, child, AT_SYMLINK_NOFOLLOW) &&
                (child.stx_mode & S_IFMT) == S_IFDIR && deviceOf(child) == device)
                folders.push_back((folder == "/" ? "" : folder) + "/" + name);
            return folders.size() < most;
        });
        ::close(dir);
    }
    return std::nullopt;
}

// Who mounted a file system, where the mount table says: a FUSE program's user ("atk (uid
// 1001)"); empty for any other.
std::string ownerOf(const MountEntry& entry) {
    if (!entry.fsType.starts_with("fuse"))
        return {};
    constexpr std::string_view key = "user_id=";
    std::string_view options = entry.superOptions;
    while (!options.empty()) {
        const size_t comma = options.find(',');
        const std::string_view option = options.substr(0, comma);
        options.remove_prefix(comma == std::string_view::npos ? options.size() : comma + 1);
        if (!option.starts_with(key))
            continue;
        const auto uid = parseWhole<uint32_t>(option.substr(key.size()));
        if (!uid)
            return {};
        const auto name = HelperPolicy::userName(*uid);
        const std::string number = "uid " + std::to_string(*uid);
        return name && !name->empty() ? *name + " (" + number + ")" : number;
    }
    return {};
}

} // namespace

std::set<dev_t> LinuxDiskControl::deviceNumbers(const std::vector<std::string>& devices) const {
    std::set<dev_t> out;
    for (const auto& name : devices)
        if (const dev_t number = numberOf(readLine(classBlock(name) + "/dev")))
            out.insert(number);
    return out;
}

std::set<dev_t> LinuxDiskControl::fileSystemNumbers(const std::vector<std::string>& devices,
                                                    const std::vector<Mount>& mounts) const {
    std::set<dev_t> out = deviceNumbers(devices);
    for (const auto& mount : mounts) {
        struct stat info {};
        if (::stat(mount.mountPoint.c_str(), &info) == 0)
            out.insert(info.st_dev);
    }
    return out;
}

std::string LinuxDiskControl::classBlock(const std::string& name) const {
    return paths_.sysfs + "/class/block/" + name;
}

std::vector<std::string> LinuxDiskControl::devicesOf(const std::string& disk) const {
    std::vector<std::string> out;
    if (!isKernelName(disk))
        return out;
    std::set<std::string> seen;
    std::vector<std::string> pending = {disk};
    // Partitions are the disk's subfolders that hold a "partition" file; their names start with
    // the disk's ("sdb1", "loop3p1"), which spares a look into every other attribute folder.
    const std::string folder = classBlock(disk);
    for (auto& name : entriesOf(folder))
        if (name.starts_with(disk) &&
            ::access((folder + "/" + name + "/partition").c_str(), F_OK) == 0)
            pending.push_back(std::move(name));
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.erase(pending.begin());
        if (!seen.insert(name).second)
            continue;
        out.push_back(name);
        for (auto& holder : entriesOf(classBlock(name) + "/holders"))
            pending.push_back(std::move(holder));
    }
    return out;
}

std::vector<LinuxDiskControl::Mount> LinuxDiskControl::mountsOf(const std::string& disk) const {
    return mountsIn(devicesOf(disk), MountTable::read(paths_.mountinfo));
}

std::vector<LinuxDiskControl::Mount>
LinuxDiskControl::mountsIn(const std::vector<std::string>& devices,
                           const std::vector<MountEntry>& lines) const {
    std::map<std::string, std::string> byNumber; // "8:17" -> sdb1
    std::set<std::string> names;
    for (const auto& name : devices) {
        names.insert(name);
        const std::string number = readLine(classBlock(name) + "/dev");
        if (!number.empty())
            byNumber[number] = name;
    }
    std::vector<Mount> out;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string number = std::to_string(it->major) + ":" + std::to_string(it->minor);
        if (auto found = byNumber.find(number); found != byNumber.end()) {
            out.push_back({found->second, it->mountPoint, it->root, it->mountId});
            continue;
        }
        // Some file systems (btrfs) report an anonymous device number; the device they sit on is
        // found by the shared rule, never by what a source text claims (a FUSE mount may name any
        // /dev path).
        if (it->major == 0)
            if (const auto device = RemovableMount::backingDevice(*it, {paths_.sysfs, paths_.dev});
                device && names.count(*device))
                out.push_back({*device, it->mountPoint, it->root, it->mountId});
    }
    return out;
}

std::vector<std::string> LinuxDiskControl::mountedDevices(const std::string& disk) {
    std::vector<std::string> out;
    for (const auto& mount : mountsOf(disk))
        if (std::find(out.begin(), out.end(), mount.device) == out.end())
            out.push_back(mount.device);
    return out;
}

std::vector<std::string> LinuxDiskControl::mountPoints(const std::string& disk) {
    std::vector<std::string> out;
    for (const auto& mount : mountsOf(disk))
        out.push_back(mount.mountPoint);
    return out;
}

bool LinuxDiskControl::isMountedAt(const std::string& mountPoint) const {
    const auto lines = MountTable::read(paths_.mountinfo);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const MountEntry& l) { return l.mountPoint == mountPoint; });
}

std::error_code LinuxDiskControl::flush(const std::string& disk) {
    // syncfs of each file system, so that one eject never waits for the writeback of other disks.
    // Since Linux 5.8 it reports a write-back error (EIO, ENOSPC) that nobody has been told of yet,
    // even one from before the open; every one is flushed all the same, the first error answers.
    std::error_code first;
    for (const auto& mount : mountsOf(disk)) {
        const int fd = ::open(mount.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue; // gone meanwhile; the unmount flushes what is left anyway
        if (::syncfs(fd) != 0 && !first)
            first = systemError(errno);
        ::close(fd);
    }
    return first;
}

DiskKind LinuxDiskControl::kindOf(const std::string& disk) {
    if (!isKernelName(disk))
        return DiskKind::removable;
    // A loop device is known by its name or its loop folder; udev's record (which loads libudev)
    // adds nothing to that.
    if (const auto kind = LinuxDiskSession::diskKind(paths_.sysfs, disk, {});
        kind == DiskKind::loop)
        return kind;
    std::optional<std::map<std::string, std::string>> properties;
    if (paths_.udevProperties) {
        properties = paths_.udevProperties(disk);
    } else if (const auto record = LinuxDiskSession::readUdevRecord(disk)) {
        properties = record->properties;
    }
    return LinuxDiskSession::diskKind(paths_.sysfs, disk,
                                      properties.value_or(std::map<std::string, std::string>{}));
}

DiskLook LinuxDiskControl::look(const std::string& disk) {
    DiskLook out;
    const auto devices = devicesOf(disk);
    if (devices.empty())
        return out;
    const std::set<std::string> names(devices.begin(), devices.end());
    const auto table = MountTable::read(paths_.mountinfo);
    const auto mounts = mountsIn(devices, table);
    for (const auto& mount : mounts)
        out.mountPoints.push_back(mount.mountPoint);
    const auto nodes = deviceNumbers(devices);
    // Its file systems by every number they show: the devices', each mount's (btrfs gives each
    // subvolume its own), and the mount table's.
    auto fileSystems = fileSystemNumbers(devices, mounts);
    const auto isDisks = [&](const MountEntry& entry) {
        const dev_t number = makedev(entry.major, entry.minor);
        if (nodes.count(number) || fileSystems.count(number))
            return true;
        if (entry.major != 0)
            return false;
        const auto device = RemovableMount::backingDevice(entry, {paths_.sysfs, paths_.dev});
        return device && names.count(*device) > 0;
    };
    for (const auto& entry : table)
        if (isDisks(entry))
            fileSystems.insert(makedev(entry.major, entry.minor));
    auto& holds = out.holds;
    const auto isOn = [&](const std::string& path) {
        struct statx info {};
        return statAt(AT_FDCWD, path.c_str(), info) && fileSystems.count(deviceOf(info)) > 0;
    };

    // Every process, once.
    const Walked walked = walkProcesses(paths_.proc, paths_.dev,
                                        {.fileSystems = fileSystems,
                                         .nodes = nodes,
                                         .mountPoints = out.mountPoints,
                                         .views = true});
    if (walked.unreadable)
        out.cutShort = "the files of some programs can't be looked at";

    // Other views: those of processes, and those kept without one (a bind of the namespace's
    // file, or a process in yet another view that holds it open). A bind made inside a view kept
    // without a process cannot be opened from here; such a view is not looked into.
    struct View {
        std::vector<MountEntry> table;
        std::string root;               // where its paths start, from here
        std::vector<int32_t> processes; // the processes in it
        std::string keptAt;             // or the bind that keeps it
        int32_t keeper = 0;             // or the process that holds it open
    };
    std::map<uint64_t, View> views;
    for (const auto& process : walked.processes)
        if (process.view && process.view != walked.ownView)
            views[process.view].processes.push_back(process.pid);
    for (auto it = views.begin(); it != views.end();) {
        for (const int32_t pid : it->second.processes) {
            const std::string dir = paths_.proc + "/" + std::to_string(pid);
            if (const auto text = readProcessFile(dir + "/mountinfo")) {
                it->second.table = MountTable::parse(*text);
                it->second.root = dir + "/root";
                break;
            }
        }
        it = it->second.root.empty() ? views.erase(it) : std::next(it);
    }
    struct Kept {
        uint64_t view;
        std::string path;  // the nsfs file, from here
        std::string shown; // the bind as its own view names it
        int32_t keeper = 0;
    };
    std::vector<Kept> kept;
    const auto keptIn = [&](const std::vector<MountEntry>& viewTable, const std::string& root) {
        for (const auto& entry : viewTable)
            if (const auto view = DiskReach::keptNamespace(entry))
                kept.push_back({*view, root + entry.mountPoint, entry.mountPoint});
    };
    keptIn(table, "");
    for (const auto& [inode, view] : views)
        keptIn(view.table, view.root);
    for (const auto& process : walked.processes)
        for (const auto& [view, link] : process.keptViews)
            kept.push_back({view, paths_.proc + "/" + link, "", process.pid});
    for (size_t i = 0; i < kept.size(); ++i) {
        const Kept k = kept[i];
        if (k.view == walked.ownView || views.count(k.view))
            continue;
        const auto text = tableOfNamespace(k.path, paths_.proc);
        if (!text) {
            out.cutShort = "a private view can't be looked at";
            continue;
        }
        View& view = views[k.view];
        view.table = MountTable::parse(*text);
        view.keptAt = k.shown;
        view.keeper = k.keeper;
    }

    // This view's unmount takes the copies that follow it; every other mount of the disk stays.
    DiskReach::PeerGroups groups;
    groups.learn(table);
    for (const auto& [inode, view] : views)
        groups.learn(view.table);
    const auto reach = DiskReach::unmountReach(table, isDisks);
    std::set<int32_t> inViews;
    std::vector<DiskHold> viewHolds;
    for (const auto& [inode, view] : views) {
        const auto stay = DiskReach::staying(view.table, isDisks, reach, groups);
        if (stay.empty())
            continue;
        const std::string& point = stay.front()->mountPoint;
        if (view.processes.empty()) {
            viewHolds.push_back({.kind = DiskHold::Kind::keptView,
                                 .path = view.keptAt,
                                 .pid = view.keeper,
                                 .program = view.keeper ? processName(view.keeper) : ""});
            continue;
        }
        // Held by the processes there that use it, else by those that keep the view itself.
        size_t before = viewHolds.size();
        for (const auto& process : walked.processes)
            if (process.view == inode && process.usesFiles) {
                viewHolds.push_back({.kind = DiskHold::Kind::otherView,
                                     .path = point,
                                     .pid = process.pid,
                                     .program = processName(process.pid)});
                inViews.insert(process.pid);
            }
        if (viewHolds.size() == before)
            viewHolds.push_back({.kind = DiskHold::Kind::otherView,
                                 .path = point,
                                 .pid = view.processes.front(),
                                 .program = processName(view.processes.front())});
    }

    // What the kernel holds it with.
    const auto swaps = DiskReach::swapAreas(readFile(paths_.swaps).value_or(""));
    std::set<dev_t> swapNodes;
    for (const auto& area : swaps) {
        struct statx info {};
        const bool found = statAt(AT_FDCWD, area.path.c_str(), info);
        const unsigned type = info.stx_mode & S_IFMT;
        if (area.isDevice) {
            if (found && type == S_IFBLK && nodes.count(nodeOf(info))) {
                holds.push_back({.kind = DiskHold::Kind::swapDevice, .path = area.path});
                swapNodes.insert(nodeOf(info));
            }
            continue;
        }
        if (found && type == S_IFREG) {
            if (fileSystems.count(deviceOf(info)))
                holds.push_back({.kind = DiskHold::Kind::swapFile, .path = area.path});
            continue;
        }
        // Deleted, or switched on where no process reaches any more.
        std::optional<std::string> place;
        if (isBelowAny(area.path, out.mountPoints))
            place = area.path;
        for (const auto& [inode, view] : views)
            if (!place && !view.root.empty() && isOn(view.root + area.path))
                place = area.path;
        for (const auto& mount : mounts)
            if (!place && mount.root == "/")
                place = findBelow(mount.mountPoint, area.path, area.sizeKiB * 1024);
        if (place)
            holds.push_back({.kind = DiskHold::Kind::swapFile, .path = *place});
    }

    // Other file systems mounted inside its mounts keep them from being unmounted.
    std::set<std::string> own(out.mountPoints.begin(), out.mountPoints.end());
    for (const auto& line : table)
        if (!own.count(line.mountPoint) &&
            std::any_of(own.begin(), own.end(),
                        [&](const std::string& point) { return isBelow(line.mountPoint, point); }))
            holds.push_back({.kind = DiskHold::Kind::mountInside, .path = line.mountPoint});

    // Something mounted over one of its mounts' folders (a FUSE program, a tmpfs) hides it
    // there, and an unmount of that folder would take the cover instead.
    for (const auto& mount : mounts)
        for (const auto& line : table) {
            if (line.mountPoint != mount.mountPoint || isDisks(line))
                continue;
            // Stacked on this mount, directly or on other covers of it.
            const MountEntry* below = &line;
            while (below && below->parentId != mount.mountId) {
                const auto next = std::find_if(table.begin(), table.end(), [&](const auto& e) {
                    return e.mountId == below->parentId && e.mountPoint == mount.mountPoint;
                });
                below = next == table.end() ? nullptr : &*next;
            }
            if (below)
                holds.push_back({.kind = DiskHold::Kind::covered,
                                 .path = line.mountPoint,
                                 .device = line.fsType,
                                 .owner = ownerOf(line)});
        }

    // Loop devices backed by a file on it (deleted or not, by the file's device number) or by
    // one of its devices.
    const int blockDir =
        ::open((paths_.sysfs + "/block").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    forEachEntry(blockDir, [&](const char* entry) {
        const std::string name = entry;
        if (!isLoopName(name) || names.count(name))
            return true;
        const auto backing = readFile(paths_.sysfs + "/block/" + name + "/loop/backing_file");
        if (!backing)
            return true; // not attached
        const std::string file = DiskReach::withoutDeletedMark(trimmed(*backing));
        dev_t onDevice = 0, ofNode = 0;
        const int fd = ::open((paths_.dev + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        loop_info64 info{};
        if (fd >= 0 && ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
            onDevice = static_cast<dev_t>(info.lo_device);
            ofNode = static_cast<dev_t>(info.lo_rdevice);
        } else if (struct statx st{}; statAt(AT_FDCWD, file.c_str(), st)) {
            onDevice = deviceOf(st);
            ofNode = (st.stx_mode & S_IFMT) == S_IFBLK ? nodeOf(st) : 0;
        }
        if (fd >= 0)
            ::close(fd);
        if (ofNode && nodes.count(ofNode))
            holds.push_back({.kind = DiskHold::Kind::loopDevice, .path = file, .device = name});
        else if (fileSystems.count(onDevice) || (!onDevice && isBelowAny(file, out.mountPoints)))
            holds.push_back({.kind = DiskHold::Kind::loopImage, .path = file, .device = name});
        return true;
    });
    if (blockDir >= 0)
        ::close(blockDir);

    // Its file systems mounted outside the removable roots as well, and folders of them bound
    // anywhere, under the removable roots too: unmounting those would take down what someone set
    // up there, and they are not drives of their own. A file system that is not mounted whole
    // under the removable roots (the system's own disk) is not a drive at all, which the caller
    // tells from the mount points; "/" is never a hold.
    std::set<std::string> onRoots;
    for (const auto& mount : mounts)
        if (mount.root == "/" && HelperPolicy::isPlausibleMountPath(mount.mountPoint))
            onRoots.insert(mount.device);
    for (const auto& mount : mounts) {
        if (mount.mountPoint == "/" || !onRoots.count(mount.device))
            continue;
        if (mount.root != "/")
            holds.push_back({.kind = DiskHold::Kind::folderMount, .path = mount.mountPoint});
        else if (!HelperPolicy::isPlausibleMountPath(mount.mountPoint))
            holds.push_back({.kind = DiskHold::Kind::otherMount, .path = mount.mountPoint});
    }

    // Overlays with a folder on it, in this view and in the others, each named where it is
    // mounted.
    const auto overlaysIn = [&](const std::vector<MountEntry>& viewTable) {
        std::vector<std::string> points;
        for (const auto& entry : viewTable)
            if (isDisks(entry))
                points.push_back(entry.mountPoint);
        for (const auto& entry : viewTable) {
            const auto folders = DiskReach::overlayFolders(entry);
            if (std::any_of(folders.begin(), folders.end(),
                            [&](const std::string& f) { return isBelowAny(f, points); }))
                holds.push_back({.kind = DiskHold::Kind::overlay, .path = entry.mountPoint});
        }
    };
    overlaysIn(table);
    for (const auto& [inode, view] : views)
        overlaysIn(view.table);

    holds.insert(holds.end(), viewHolds.begin(), viewHolds.end());

    // Processes. udev's own probe of a device ends by itself; the programs that udev's rules
    // and udisks run on a new or changed disk (blkid, dumpe2fs) read it for a moment: they are
    // waited for, and named only if they stay. udev's workers are known by the daemon's program
    // file and parentage, never by the name a process gives itself.
    std::vector<DiskHold> probes;
    std::set<std::string> openNodes;
    std::optional<std::optional<UdevDaemon>> udevd;
    const auto isUdev = [&](int32_t pid) {
        if (!udevd)
            udevd = udevDaemon();
        return isUdevWorker(pid, *udevd);
    };
    for (const auto& process : walked.processes) {
        if (!process.nodes.empty()) {
            const std::string program = processName(process.pid);
            if (!isUdev(process.pid)) {
                DiskHold hold{.kind = DiskHold::Kind::deviceOpen,
                              .path = process.nodes.front(),
                              .pid = process.pid,
                              .program = program};
                const auto parent = ProcessFacts::parentPid(process.pid, paths_.proc);
                const bool probe = parent && (isUdev(*parent) || processName(*parent) == "udisksd");
                (probe ? probes : holds).push_back(std::move(hold));
                openNodes.insert(process.nodes.begin(), process.nodes.end());
            }
        }
        for (const auto& file : process.ringFiles)
            holds.push_back({.kind = DiskHold::Kind::ringFile,
                             .path = file,
                             .pid = process.pid,
                             .program = processName(process.pid)});
        if (process.usesFiles && !inViews.count(process.pid))
            holds.push_back({.kind = DiskHold::Kind::usesFiles,
                             .pid = process.pid,
                             .program = processName(process.pid)});
    }
    const auto probesEnd = std::chrono::steady_clock::now() + probeWait;
    for (const auto& probe : probes) {
        while (opensNode(probe.pid, nodes) && std::chrono::steady_clock::now() < probesEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (opensNode(probe.pid, nodes))
            holds.push_back(probe);
    }

    // Devices stacked on it (device-mapper, md) that nothing of this drive mounts, and its
    // partitions that nothing mounts yet the system claims (a swap partition, a member of a file
    // system mounted from another disk): no unmount here ends them.
    std::set<std::string> mounted;
    for (const auto& mount : mounts)
        mounted.insert(mount.device);
    for (const auto& name : devices) {
        if (name == disk || mounted.count(name) ||
            !entriesOf(classBlock(name) + "/holders").empty())
            continue;
        // A stacked device lists what it sits on; a partition does not.
        std::string below;
        for (const auto& slave : entriesOf(classBlock(name) + "/slaves"))
            if (names.count(slave) && below.empty())
                below = slave;
        if (!below.empty()) {
            const std::string mapped = readLine(classBlock(name) + "/dm/name");
            holds.push_back({.kind = DiskHold::Kind::stacked,
                             .path = "/dev/" + below,
                             .device = mapped.empty() ? "/dev/" + name : "/dev/mapper/" + mapped});
            continue;
        }
        const dev_t number = numberOf(readLine(classBlock(name) + "/dev"));
        if (swapNodes.count(number) || openNodes.count(paths_.dev + "/" + name))
            continue;
        const int fd =
            ::open((paths_.dev + "/" + name).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
        else if (errno == EBUSY)
            holds.push_back({.kind = DiskHold::Kind::claimed, .path = "/dev/" + name});
    }
    return out;
}

std::string LinuxDiskControl::processName(int32_t pid) const {
    return readLine(paths_.proc + "/" + std::to_string(pid) + "/comm");
}

std::optional<LinuxDiskControl::UdevDaemon> LinuxDiskControl::udevDaemon() const {
    // The kernel names the process that listens at udev's control socket.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (paths_.udevControl.size() >= sizeof address.sun_path) {
        ::close(fd);
        return std::nullopt;
    }
    std::memcpy(address.sun_path, paths_.udevControl.c_str(), paths_.udevControl.size() + 1);
    std::optional<ProcessFacts::SocketPeer> peer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        peer = ProcessFacts::socketPeer(fd);
    ::close(fd);
    struct statx program {};
    if (!peer || peer->pid <= 0 ||
        !statAt(AT_FDCWD, (paths_.proc + "/" + std::to_string(peer->pid) + "/exe").c_str(),
                program))
        return std::nullopt;
    return UdevDaemon{peer->pid, deviceOf(program), program.stx_ino};
}

bool LinuxDiskControl::isUdevWorker(int32_t pid, const std::optional<UdevDaemon>& udevd) const {
    if (!udevd)
        return false;
    if (pid == udevd->pid)
        return true;
    // A worker is forked by the daemon and runs its program file.
    struct statx program {};
    return ProcessFacts::parentPid(pid, paths_.proc) == udevd->pid &&
           statAt(AT_FDCWD, (paths_.proc + "/" + std::to_string(pid) + "/exe").c_str(), program) &&
           deviceOf(program) == udevd->device && program.stx_ino == udevd->inode;
}

bool LinuxDiskControl::opensNode(int32_t pid, const std::set<dev_t>& nodes) const {
    const std::string fds = paths_.proc + "/" + std::to_string(pid) + "/fd";
    const int fdDir = ::open(fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool opens = false;
    forEachEntry(fdDir, [&](const char* fd) {
        struct statx info {};
        opens = statAt(fdDir, fd, info) && (info.stx_mode & S_IFMT) == S_IFBLK &&
                nodes.count(nodeOf(info)) > 0;
        return !opens;
    });
    if (fdDir >= 0)
        ::close(fdDir);
    return opens;
}

std::optional<bool> LinuxDiskControl::isClaimed(const std::string& disk) {
    bool told = true;
    for (const auto& name : devicesOf(disk)) {
        // A device-mapper or md device on top claims what it sits on; only the top ones tell.
        if (!entriesOf(classBlock(name) + "/holders").empty())
            continue;
        const int fd =
            ::open((paths_.dev + "/" + name).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        if (errno == EBUSY)
            return true;
        // A device this user may not open says nothing either way.
        told &= errno != EACCES && errno != EPERM;
    }
    return told ? std::optional<bool>(false) : std::nullopt;
}

std::error_code LinuxDiskControl::makeReadOnly(const std::string& disk) {
    for (const auto& mount : mountsOf(disk)) {
        // A reconfiguration of the file system itself: every mount of it turns read-only, while
        // the mounts' own flags (nosuid, nodev, noexec) stay as they are.
        const int fd = ::fspick(AT_FDCWD, mount.mountPoint.c_str(),
                                FSPICK_CLOEXEC | FSPICK_NO_AUTOMOUNT | FSPICK_SYMLINK_NOFOLLOW);
        if (fd < 0)
            return systemError(errno);
        int rc = ::fsconfig(fd, FSCONFIG_SET_FLAG, "ro", nullptr, 0);
        if (rc == 0)
            rc = ::fsconfig(fd, FSCONFIG_CMD_RECONFIGURE, nullptr, nullptr, 0);
        const int error = errno;
        ::close(fd);
        if (rc != 0)
            return systemError(error);
    }
    return {};
}

std::vector<uint64_t> LinuxDiskControl::fileSystemIds(const std::string& disk) {
    std::vector<uint64_t> out;
    for (const auto& mount : mountsOf(disk)) {
        struct stat info {};
        if (::stat(mount.mountPoint.c_str(), &info) == 0 &&
            std::find(out.begin(), out.end(), info.st_dev) == out.end())
            out.push_back(info.st_dev);
    }
    return out;
}

std::vector<DiskUser> LinuxDiskControl::usersOf(const std::vector<uint64_t>& ids) {
    std::vector<DiskUser> out;
    if (ids.empty())
        return out;
    const auto walked = walkProcesses(paths_.proc, paths_.dev,
                                      {.fileSystems = std::set<dev_t>(ids.begin(), ids.end())});
    for (const auto& process : walked.processes)
        if (process.usesFiles)
            out.push_back({process.pid, processName(process.pid)});
    std::sort(out.begin(), out.end(),
              [](const DiskUser& a, const DiskUser& b) { return a.pid < b.pid; });
    return out;
}

bool LinuxDiskControl::hasMedium(const std::string& disk) {
    if (!isKernelName(disk))
        return false;
    // A loop device whose detach waits for its last user still reaches its file.
    if (::access((classBlock(disk) + "/loop/backing_file").c_str(), F_OK) == 0)
        return true;
    const std::string size = readLine(classBlock(disk) + "/size");
    return !size.empty() && size != "0";
}

std::error_code LinuxDiskControl::unmountWhole(const std::string& disk, bool force) {
    for (const auto& mount : mountsOf(disk)) {
        // An unmount by path takes the mount on top there: one that covers this mount is left
        // alone, and so is this one.
        struct statx top {};
        if (::statx(AT_FDCWD, mount.mountPoint.c_str(),
                    AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_MNT_ID,
                    &top) == 0 &&
            (top.stx_mask & STATX_MNT_ID) && top.stx_mnt_id != uint64_t(mount.mountId))
            return systemError(EBUSY);
        // A link swapped in for the mount folder is not followed to another mount.
        if (::umount2(mount.mountPoint.c_str(), UMOUNT_NOFOLLOW | (force ? MNT_DETACH : 0)) == 0)
            continue;
        const int error = errno;
        // Someone else unmounted it in the meantime: that is what we wanted.
        if ((error == EINVAL || error == ENOENT) && !isMountedAt(mount.mountPoint))
            continue;
        return systemError(error);
    }
    return {};
}

std::error_code LinuxDiskControl::eject(const std::string& disk) {
    if (!isKernelName(disk))
        return systemError(EINVAL);
    switch (kindOf(disk)) {
    case DiskKind::loop:
        return detachLoop(disk);
    case DiskKind::optical:
        return openTray(disk);
    case DiskKind::cardReader:
        return {}; // unmounted and flushed is all a built-in reader allows
    case DiskKind::removable:
        break;
    }
    return removeDevice(disk);
}

std::error_code LinuxDiskControl::openTray(const std::string& disk) {
    const int fd = ::open((paths_.dev + "/" + disk).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return systemError(errno);
    const int rc = ::ioctl(fd, CDROMEJECT, 0);
    const int error = errno;
    ::close(fd);
    return rc == 0 ? std::error_code() : systemError(error);
}

std::error_code LinuxDiskControl::detachLoop(const std::string& disk) {
    const int fd = ::open((paths_.dev + "/" + disk).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return systemError(errno);
    // Partitions made by partx outlive the detach unless they are dropped first, and the kernel
    // keeps one that is open at the detach until the device is used again. One that udev or
    // udisks is probing is open for a moment (the unmount itself makes them look again): it is
    // waited for as long as the eject waits for such probes.
    const auto probesEnd = std::chrono::steady_clock::now() + probeWait;
    for (const auto& name : devicesOf(disk)) {
        const std::string number = readLine(classBlock(name) + "/partition");
        if (name == disk || number.empty())
            continue;
        blkpg_partition part{};
        part.pno = std::atoi(number.c_str());
        blkpg_ioctl_arg arg{};
        arg.op = BLKPG_DEL_PARTITION;
        arg.datalen = sizeof part;
        arg.data = &part;
        int rc;
        while ((rc = ::ioctl(fd, BLKPG, &arg)) != 0 && errno == EBUSY &&
               std::chrono::steady_clock::now() < probesEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // ENXIO: already gone; EBUSY: still open, which the check after the eject sees.
        if (rc != 0 && errno != ENXIO && errno != EBUSY) {
            const int error = errno;
            ::close(fd);
            return systemError(error);
        }
    }
    // While the device is still open elsewhere (a detached mount in use), the kernel defers the
    // detach until it is closed.
    const int rc = ::ioctl(fd, LOOP_CLR_FD, 0);
    const int error = errno;
    ::close(fd);
    if (rc == 0 || error == ENXIO) // ENXIO: nothing attached any more
        return {};
    return systemError(error);
}

std::error_code LinuxDiskControl::removeDevice(const std::string& disk) {
    const std::string control = paths_.sysfs + "/block/" + disk + "/device/delete";
    if (::access(control.c_str(), F_OK) != 0)
        return systemError(ENOTSUP); // no way to remove this kind of disk here
    const int fd = ::open(control.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return systemError(errno);
    const ssize_t written = ::write(fd, "1", 1);
    const int error = errno;
    ::close(fd);
    if (written != 1)
        return systemError(written < 0 ? error : EIO);
    return {};
}

} // namespace quorvel
