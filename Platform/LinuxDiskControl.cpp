#include "Platform/LinuxDiskControl.h"

#include "Platform/DiskReach.h"
#include "Platform/LinuxDiskSession.h"
#include "Shared/DiskNames.h"
#include "Shared/FileSystem.h"
#include "Shared/HelperPolicy.h"
#include "Shared/MountTable.h"
#include "Shared/ProcessFacts.h"
#include "Shared/ProcessFolder.h"
#include "Shared/RemovableMount.h"
#include "Shared/Result.h"
#include "Shared/Text.h"
#include "Shared/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <linux/blkpg.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <map>
#include <sched.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

// The names in a folder, read with plain system calls: the eject reads sysfs folders several
// times.
std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> out;
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    forEachEntry(dir.get(), [&](const char* name) {
        out.emplace_back(name);
        return true;
    });
    return out;
}

dev_t deviceOf(const struct statx& info) {
    return makedev(info.stx_dev_major, info.stx_dev_minor);
}

dev_t nodeOf(const struct statx& info) {
    return makedev(info.stx_rdev_major, info.stx_rdev_minor);
}

bool isAtOrBelowAny(const std::string& path, const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& folder) { return isAtOrBelow(path, folder); });
}

// 0 when the device node opens exclusively, else the errno of that open: EBUSY while the system
// claims the device (mounted, swap, a member of something).
int exclusiveOpenError(const std::string& node) {
    const UniqueFd fd(::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK));
    return fd ? 0 : errno;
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

// What one walk knows for all its processes.
struct Walk {
    const WalkFor& what;
    uint64_t ownView = 0; // this process's mount namespace
    dev_t nsfs = 0;       // the file system of namespace files
    dev_t devFolder = 0;  // the file system of the device nodes' folder
    // Mapped files of that folder by device and inode: the device each is (0: none), looked at
    // once in a walk.
    std::map<std::pair<dev_t, uint64_t>, dev_t> mappedNodes{};
};

// The program file, mount namespace, working folder and root of the process. False for one that
// runs no program (a kernel thread, or a process that has ended): it holds no files.
bool reachPlaces(const ProcessFolder& process, const Walk& walk, ProcessReach& out, bool& denied) {
    const WalkFor& what = walk.what;
    struct statx info {};
    // The program's own file counts as a mapped one.
    if (!process.stat("exe", info)) {
        denied = errno == EACCES;
        return false;
    }
    out.usesFiles = what.fileSystems.count(deviceOf(info)) > 0;
    if (what.views && walk.ownView) {
        if (process.stat("ns/mnt", info))
            out.view = info.stx_ino;
        else
            denied |= errno == EACCES;
    }
    for (const char* link : {"cwd", "root"}) {
        if (process.stat(link, info))
            out.usesFiles |= what.fileSystems.count(deviceOf(info)) > 0;
        else
            denied |= errno == EACCES;
    }
    return true;
}

// What the descriptor `fd` of the open descriptor folder `fdDir` reaches. False once the
// process's descriptors are not ours to look at.
bool reachDescriptor(const ProcessFolder& process, int fdDir, const char* fd, const Walk& walk,
                     ProcessReach& out, bool& denied) {
    const WalkFor& what = walk.what;
    struct statx info {};
    if (!statAt(fdDir, fd, info)) {
        // The right to look is the process's, not the descriptor's: none of the rest opens.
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
                     process.read(("fdinfo/" + std::string(fd)).c_str()).value_or("")))
                if (isAtOrBelowAny(file, what.mountPoints))
                    out.ringFiles.push_back(std::move(file));
    } else if (what.views && walk.nsfs && deviceOf(info) == walk.nsfs &&
               info.stx_ino != walk.ownView && info.stx_ino != out.view) {
        const auto link = readLinkAt(fdDir, fd);
        if (const auto view = DiskReach::namespaceOfLink(link.path))
            out.keptViews.emplace_back(*view, std::to_string(process.pid()) + "/fd/" + fd);
    }
    return true;
}

void reachDescriptors(const ProcessFolder& process, const Walk& walk, ProcessReach& out,
                      bool& denied) {
    const bool listed = process.forEachIn("fd", [&](int fdDir, const char* fd) {
        return reachDescriptor(process, fdDir, fd, walk, out, denied);
    });
    if (!listed)
        denied |= errno == EACCES;
}

// The device a file mapped from the device nodes' folder is, by its map_files entry or its path;
// 0 for any other file.
dev_t mappedNode(const ProcessFolder& process, const DiskReach::MappedFile& file, Walk& walk) {
    auto [known, fresh] = walk.mappedNodes.try_emplace({file.device, file.inode}, 0);
    if (!fresh)
        return known->second;
    const std::string entry = "map_files/" + std::string(file.range);
    struct statx node {};
    if (process.stat(entry.c_str(), node) ||
        (statAt(AT_FDCWD, std::string(file.path).c_str(), node) && node.stx_ino == file.inode &&
         deviceOf(node) == file.device))
        if ((node.stx_mode & S_IFMT) == S_IFBLK)
            known->second = nodeOf(node);
    return known->second;
}

void reachMaps(const ProcessFolder& process, Walk& walk, ProcessReach& out) {
    const WalkFor& what = walk.what;
    const auto maps = process.read("maps");
    if (!maps)
        return;
    DiskReach::forEachMappedFile(*maps, [&](const DiskReach::MappedFile& file) {
        if (what.fileSystems.count(file.device)) {
            out.usesFiles = true;
            return true;
        }
        // A device mapped into memory shows the number of its node's file system; the node
        // itself tells which device it is. Only nodes in /dev are looked at: a look at every
        // other mapped file (each library of each program) would cost more than the rest of
        // the walk.
        if (what.nodes.empty() ||
            (file.device != walk.devFolder && !file.path.starts_with("/dev/")))
            return true;
        const dev_t node = mappedNode(process, file, walk);
        if (node && what.nodes.count(node)) {
            std::string path(file.path);
            if (std::find(out.nodes.begin(), out.nodes.end(), path) == out.nodes.end())
                out.nodes.push_back(std::move(path));
        }
        return true;
    });
}

// The device nodes, files and namespaces that a process holds. `denied` when some of it was not
// ours to read. A process costs about ten system calls and one per descriptor (each several
// microseconds on a virtual machine), so no more are made than the answer needs.
ProcessReach reachOf(const ProcessFolder& process, Walk& walk, bool& denied) {
    ProcessReach out{.pid = process.pid()};
    if (!reachPlaces(process, walk, out, denied))
        return out;
    reachDescriptors(process, walk, out, denied);
    reachMaps(process, walk, out);
    return out;
}

// One walk over every process in `proc` but this one.
Walked walkProcesses(const std::string& proc, const std::string& dev, const WalkFor& what) {
    Walked out;
    Walk walk{.what = what};
    struct statx self {};
    if (what.views && statAt(AT_FDCWD, (proc + "/self/ns/mnt").c_str(), self)) {
        out.ownView = walk.ownView = self.stx_ino;
        walk.nsfs = deviceOf(self);
    }
    struct statx devInfo {};
    walk.devFolder = statAt(AT_FDCWD, dev.c_str(), devInfo) ? deviceOf(devInfo) : 0;
    ProcessList(proc).forEach(
        [&](const ProcessFolder& process) {
            bool denied = false;
            auto reach = reachOf(process, walk, denied);
            if (denied)
                ++out.unreadable;
            if (reach.holds() || (reach.view && reach.view != out.ownView))
                out.processes.push_back(std::move(reach));
            return true;
        },
        ::getpid());
    return out;
}

// The mount table of the mount namespace kept by the nsfs file at `path`, as a process there
// sees it: a child joins the namespace and its table is read; absent when the namespace cannot be
// joined (only an administrator may).
std::optional<std::string> tableOfNamespace(const std::string& path, const std::string& proc) {
    UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns)
        return std::nullopt;
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return std::nullopt;
    UniqueFd readyIn(ready[0]), readyOut(ready[1]);
    if (::pipe2(hold, O_CLOEXEC) != 0)
        return std::nullopt;
    UniqueFd holdIn(hold[0]), holdOut(hold[1]);
    const pid_t child = ::fork();
    if (child == 0) {
        // System calls only: this process may have had other threads.
        holdOut.reset();
        char answer = ::setns(ns.get(), CLONE_NEWNS) == 0 ? '1' : '0';
        (void)!::write(readyOut.get(), &answer, 1);
        (void)!::read(holdIn.get(), &answer, 1);
        ::_exit(0);
    }
    ns.reset();
    readyOut.reset();
    holdIn.reset();
    std::optional<std::string> out;
    char answer = 0;
    if (child > 0 && ::read(readyIn.get(), &answer, 1) == 1 && answer == '1')
        out = ProcessFolder::named(proc, child).read("mountinfo");
    readyIn.reset();
    holdOut.reset();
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
        const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!dir)
            continue;
        struct statx info {};
        if (statAt(dir.get(), relative.c_str() + 1, info, AT_SYMLINK_NOFOLLOW) &&
            (info.stx_mode & S_IFMT) == S_IFREG && deviceOf(info) == device &&
            info.stx_size >= atLeastBytes)
            return folder + relative;
        forEachEntry(dir.get(), [&](const char* name) {
            struct statx child {};
            if (folders.size() < most && statAt(dir.get(), name, child, AT_SYMLINK_NOFOLLOW) &&
                (child.stx_mode & S_IFMT) == S_IFDIR && deviceOf(child) == device)
                folders.push_back((folder == "/" ? "" : folder) + "/" + name);
            return folders.size() < most;
        });
    }
    return std::nullopt;
}

// Whether `line`, mounted at the folder of the mount `mountId`, is stacked on that mount,
// directly or on other covers of it.
bool isStackedOn(const MountEntry& line, int mountId, const std::vector<MountEntry>& table) {
    const MountEntry* below = &line;
    while (below && below->parentId != mountId) {
        const auto next = std::find_if(table.begin(), table.end(), [&](const MountEntry& e) {
            return e.mountId == below->parentId && e.mountPoint == line.mountPoint;
        });
        below = next == table.end() ? nullptr : &*next;
    }
    return below != nullptr;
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
        const UniqueFd fd(::open(mount.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd)
            continue; // gone meanwhile; the unmount flushes what is left anyway
        if (::syncfs(fd.get()) != 0 && !first)
            first = systemError(errno);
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

// One look at a disk: what it is made of and which processes reach it, read once, and from that
// each kind of hold in turn.
class LinuxDiskControl::Looker {
public:
    Looker(const LinuxDiskControl& control, const std::string& disk)
        : control_(control), paths_(control.paths_), disk_(disk), devices_(control.devicesOf(disk)),
          names_(devices_.begin(), devices_.end()) {}

    DiskLook look();

private:
    // Another mount namespace: one that processes are in, or one kept without a process (a bind
    // of the namespace's file, or a process in yet another view that holds it open).
    struct View {
        std::vector<MountEntry> table;
        std::string root;               // where its paths start, from here
        std::vector<int32_t> processes; // the processes in it
        std::string keptAt;             // or the bind that keeps it
        int32_t keeper = 0;             // or the process that holds it open
    };

    void readDisk();
    bool isDisks(const MountEntry& entry) const;
    bool isOn(const std::string& path) const;
    void findProcessViews();
    void findKeptViews(std::string& cutShort);
    std::vector<DiskHold> viewHolds();
    void addViewHolds(uint64_t inode, const View& view, const std::string& point,
                      std::vector<DiskHold>& holds);
    void addSwaps(std::vector<DiskHold>& holds);
    std::optional<std::string> swapFilePlace(const DiskReach::SwapArea& area) const;
    void addMountsInside(std::vector<DiskHold>& holds) const;
    void addCovers(std::vector<DiskHold>& holds) const;
    void addLoops(std::vector<DiskHold>& holds) const;
    void addLoop(const std::string& name, std::vector<DiskHold>& holds) const;
    std::pair<dev_t, dev_t> loopBacking(const std::string& name, const std::string& file) const;
    void addMountsElsewhere(std::vector<DiskHold>& holds) const;
    void addOverlays(const std::vector<MountEntry>& table, std::vector<DiskHold>& holds) const;
    void addProcesses(std::vector<DiskHold>& holds);
    bool isUdev(int32_t pid);
    bool isProbe(int32_t pid);
    void addProbesThatStay(const std::vector<DiskHold>& probes, std::vector<DiskHold>& holds) const;
    void addUnmountedDevices(std::vector<DiskHold>& holds) const;
    std::optional<DiskHold> stackedHold(const std::string& name) const;
    std::optional<DiskHold> claimedHold(const std::string& name) const;

    const LinuxDiskControl& control_;
    const Paths& paths_;
    const std::string disk_;
    const std::vector<std::string> devices_;
    const std::set<std::string> names_;
    std::vector<MountEntry> table_;
    std::vector<Mount> mounts_;
    std::vector<std::string> mountPoints_;
    std::set<dev_t> nodes_;       // its devices' numbers
    std::set<dev_t> fileSystems_; // its file systems by every number they show
    Walked walked_;
    std::map<uint64_t, View> views_;
    std::set<int32_t> inViews_;       // processes named as holding it in another view
    std::set<dev_t> swapNodes_;       // its devices in use as swap
    std::set<std::string> openNodes_; // its device nodes that processes hold open
    std::optional<std::optional<UdevDaemon>> udevd_;
};

DiskLook LinuxDiskControl::look(const std::string& disk) {
    return Looker(*this, disk).look();
}

DiskLook LinuxDiskControl::Looker::look() {
    DiskLook out;
    if (devices_.empty())
        return out;
    readDisk();
    out.mountPoints = mountPoints_;
    // Every process, once.
    walked_ = walkProcesses(
        paths_.proc, paths_.dev,
        {.fileSystems = fileSystems_, .nodes = nodes_, .mountPoints = mountPoints_, .views = true});
    if (walked_.unreadable)
        out.cutShort = "the files of some programs can't be looked at";
    findProcessViews();
    findKeptViews(out.cutShort);
    const auto inOtherViews = viewHolds();

    auto& holds = out.holds;
    // What the kernel holds it with.
    addSwaps(holds);
    addMountsInside(holds);
    addCovers(holds);
    addLoops(holds);
    addMountsElsewhere(holds);
    addOverlays(table_, holds);
    for (const auto& [inode, view] : views_)
        addOverlays(view.table, holds);
    holds.insert(holds.end(), inOtherViews.begin(), inOtherViews.end());
    addProcesses(holds);
    addUnmountedDevices(holds);
    return out;
}

void LinuxDiskControl::Looker::readDisk() {
    table_ = MountTable::read(paths_.mountinfo);
    mounts_ = control_.mountsIn(devices_, table_);
    for (const auto& mount : mounts_)
        mountPoints_.push_back(mount.mountPoint);
    nodes_ = control_.deviceNumbers(devices_);
    // Its file systems by every number they show: the devices', each mount's (btrfs gives each
    // subvolume its own), and the mount table's.
    fileSystems_ = control_.fileSystemNumbers(devices_, mounts_);
    for (const auto& entry : table_)
        if (isDisks(entry))
            fileSystems_.insert(makedev(entry.major, entry.minor));
}

bool LinuxDiskControl::Looker::isDisks(const MountEntry& entry) const {
    const dev_t number = makedev(entry.major, entry.minor);
    if (nodes_.count(number) || fileSystems_.count(number))
        return true;
    if (entry.major != 0)
        return false;
    const auto device = RemovableMount::backingDevice(entry, {paths_.sysfs, paths_.dev});
    return device && names_.count(*device) > 0;
}

bool LinuxDiskControl::Looker::isOn(const std::string& path) const {
    struct statx info {};
    return statAt(AT_FDCWD, path.c_str(), info) && fileSystems_.count(deviceOf(info)) > 0;
}

// The views of processes, each with its mount table as one of its processes sees it.
void LinuxDiskControl::Looker::findProcessViews() {
    for (const auto& process : walked_.processes)
        if (process.view && process.view != walked_.ownView)
            views_[process.view].processes.push_back(process.pid);
    for (auto it = views_.begin(); it != views_.end();) {
        for (const int32_t pid : it->second.processes) {
            if (const auto text = ProcessFolder::named(paths_.proc, pid).read("mountinfo")) {
                it->second.table = MountTable::parse(*text);
                it->second.root = paths_.proc + "/" + std::to_string(pid) + "/root";
                break;
            }
        }
        it = it->second.root.empty() ? views_.erase(it) : std::next(it);
    }
}

// The views kept without a process, each with its mount table. A bind made inside a view kept
// without a process cannot be opened from here; such a view is not looked into.
void LinuxDiskControl::Looker::findKeptViews(std::string& cutShort) {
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
    keptIn(table_, "");
    for (const auto& [inode, view] : views_)
        keptIn(view.table, view.root);
    for (const auto& process : walked_.processes)
        for (const auto& [view, link] : process.keptViews)
            kept.push_back({view, paths_.proc + "/" + link, "", process.pid});
    for (const Kept& k : kept) {
        if (k.view == walked_.ownView || views_.count(k.view))
            continue;
        const auto text = tableOfNamespace(k.path, paths_.proc);
        if (!text) {
            cutShort = "a private view can't be looked at";
            continue;
        }
        View& view = views_[k.view];
        view.table = MountTable::parse(*text);
        view.keptAt = k.shown;
        view.keeper = k.keeper;
    }
}

// The other views where a mount of the disk stays when this view unmounts it: this view's
// unmount takes the copies that follow it; every other mount of the disk stays.
std::vector<DiskHold> LinuxDiskControl::Looker::viewHolds() {
    DiskReach::PeerGroups groups;
    groups.learn(table_);
    for (const auto& [inode, view] : views_)
        groups.learn(view.table);
    const auto isDisks = [this](const MountEntry& entry) { return this->isDisks(entry); };
    const auto reach = DiskReach::unmountReach(table_, isDisks);
    std::vector<DiskHold> holds;
    for (const auto& [inode, view] : views_) {
        const auto stay = DiskReach::staying(view.table, isDisks, reach, groups);
        if (!stay.empty())
            addViewHolds(inode, view, stay.front()->mountPoint, holds);
    }
    return holds;
}

// A view that keeps a mount of the disk at `point`: held by the processes there that use it,
// else by those that keep the view itself.
void LinuxDiskControl::Looker::addViewHolds(uint64_t inode, const View& view,
                                            const std::string& point,
                                            std::vector<DiskHold>& holds) {
    if (view.processes.empty()) {
        holds.push_back({.kind = DiskHold::Kind::keptView,
                         .path = view.keptAt,
                         .pid = view.keeper,
                         .program = view.keeper ? control_.processName(view.keeper) : ""});
        return;
    }
    const size_t before = holds.size();
    for (const auto& process : walked_.processes)
        if (process.view == inode && process.usesFiles) {
            holds.push_back({.kind = DiskHold::Kind::otherView,
                             .path = point,
                             .pid = process.pid,
                             .program = control_.processName(process.pid)});
            inViews_.insert(process.pid);
        }
    if (holds.size() == before)
        holds.push_back({.kind = DiskHold::Kind::otherView,
                         .path = point,
                         .pid = view.processes.front(),
                         .program = control_.processName(view.processes.front())});
}

void LinuxDiskControl::Looker::addSwaps(std::vector<DiskHold>& holds) {
    for (const auto& area : DiskReach::swapAreas(readFile(paths_.swaps).value_or(""))) {
        struct statx info {};
        const bool found = statAt(AT_FDCWD, area.path.c_str(), info);
        const unsigned type = info.stx_mode & S_IFMT;
        if (area.isDevice) {
            if (found && type == S_IFBLK && nodes_.count(nodeOf(info))) {
                holds.push_back({.kind = DiskHold::Kind::swapDevice, .path = area.path});
                swapNodes_.insert(nodeOf(info));
            }
        } else if (found && type == S_IFREG) {
            if (fileSystems_.count(deviceOf(info)))
                holds.push_back({.kind = DiskHold::Kind::swapFile, .path = area.path});
        } else if (const auto place = swapFilePlace(area)) {
            holds.push_back({.kind = DiskHold::Kind::swapFile, .path = *place});
        }
    }
}

// Where on the disk a swap file is that is deleted, or was switched on where no process reaches
// any more; none when it is not on the disk.
std::optional<std::string>
LinuxDiskControl::Looker::swapFilePlace(const DiskReach::SwapArea& area) const {
    if (isAtOrBelowAny(area.path, mountPoints_))
        return area.path;
    for (const auto& [inode, view] : views_)
        if (!view.root.empty() && isOn(view.root + area.path))
            return area.path;
    for (const auto& mount : mounts_)
        if (mount.root == "/")
            if (auto place = findBelow(mount.mountPoint, area.path, area.sizeKiB * 1024))
                return place;
    return std::nullopt;
}

// Other file systems mounted inside its mounts keep them from being unmounted.
void LinuxDiskControl::Looker::addMountsInside(std::vector<DiskHold>& holds) const {
    const std::set<std::string> own(mountPoints_.begin(), mountPoints_.end());
    for (const auto& line : table_)
        if (!own.count(line.mountPoint) &&
            std::any_of(own.begin(), own.end(), [&](const std::string& point) {
                return isStrictlyBelow(line.mountPoint, point);
            }))
            holds.push_back({.kind = DiskHold::Kind::mountInside, .path = line.mountPoint});
}

// Something mounted over one of its mounts' folders (a FUSE program, a tmpfs) hides it there,
// and an unmount of that folder would take the cover instead.
void LinuxDiskControl::Looker::addCovers(std::vector<DiskHold>& holds) const {
    for (const auto& mount : mounts_)
        for (const auto& line : table_)
            if (line.mountPoint == mount.mountPoint && !isDisks(line) &&
                isStackedOn(line, mount.mountId, table_))
                holds.push_back({.kind = DiskHold::Kind::covered,
                                 .path = line.mountPoint,
                                 .device = line.fsType,
                                 .owner = ownerOf(line)});
}

// Loop devices backed by a file on it (deleted or not, by the file's device number) or by one of
// its devices.
void LinuxDiskControl::Looker::addLoops(std::vector<DiskHold>& holds) const {
    const UniqueFd blockDir(
        ::open((paths_.sysfs + "/block").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    forEachEntry(blockDir.get(), [&](const char* entry) {
        const std::string name = entry;
        if (isLoopName(name) && !names_.count(name))
            addLoop(name, holds);
        return true;
    });
}

void LinuxDiskControl::Looker::addLoop(const std::string& name,
                                       std::vector<DiskHold>& holds) const {
    const auto backing = readFile(paths_.sysfs + "/block/" + name + "/loop/backing_file");
    if (!backing)
        return; // not attached
    const std::string file = DiskReach::withoutDeletedMark(trimmed(*backing));
    const auto [onDevice, ofNode] = loopBacking(name, file);
    if (ofNode && nodes_.count(ofNode))
        holds.push_back({.kind = DiskHold::Kind::loopDevice, .path = file, .device = name});
    else if (fileSystems_.count(onDevice) || (!onDevice && isAtOrBelowAny(file, mountPoints_)))
        holds.push_back({.kind = DiskHold::Kind::loopImage, .path = file, .device = name});
}

// The file system a loop device's backing file is on, and the device that file is (0: none): as
// the loop driver recorded them, else by a look at the file.
std::pair<dev_t, dev_t> LinuxDiskControl::Looker::loopBacking(const std::string& name,
                                                              const std::string& file) const {
    const UniqueFd fd(::open((paths_.dev + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    loop_info64 info{};
    if (fd && ::ioctl(fd.get(), LOOP_GET_STATUS64, &info) == 0)
        return {static_cast<dev_t>(info.lo_device), static_cast<dev_t>(info.lo_rdevice)};
    if (struct statx st{}; statAt(AT_FDCWD, file.c_str(), st))
        return {deviceOf(st), (st.stx_mode & S_IFMT) == S_IFBLK ? nodeOf(st) : 0};
    return {0, 0};
}

// Its file systems mounted outside the removable roots as well, and folders of them bound
// anywhere, under the removable roots too: unmounting those would take down what someone set up
// there, and they are not drives of their own. A file system that is not mounted whole under the
// removable roots (the system's own disk) is not a drive at all, which the caller tells from the
// mount points; "/" is never a hold.
void LinuxDiskControl::Looker::addMountsElsewhere(std::vector<DiskHold>& holds) const {
    std::set<std::string> onRoots;
    for (const auto& mount : mounts_)
        if (mount.root == "/" && HelperPolicy::isPlausibleMountPath(mount.mountPoint))
            onRoots.insert(mount.device);
    for (const auto& mount : mounts_) {
        if (mount.mountPoint == "/" || !onRoots.count(mount.device))
            continue;
        if (mount.root != "/")
            holds.push_back({.kind = DiskHold::Kind::folderMount, .path = mount.mountPoint});
        else if (!HelperPolicy::isPlausibleMountPath(mount.mountPoint))
            holds.push_back({.kind = DiskHold::Kind::otherMount, .path = mount.mountPoint});
    }
}

// Overlays with a folder on it in one view's mount table, each named where it is mounted.
void LinuxDiskControl::Looker::addOverlays(const std::vector<MountEntry>& table,
                                           std::vector<DiskHold>& holds) const {
    std::vector<std::string> points;
    for (const auto& entry : table)
        if (isDisks(entry))
            points.push_back(entry.mountPoint);
    for (const auto& entry : table) {
        const auto folders = DiskReach::overlayFolders(entry);
        if (std::any_of(folders.begin(), folders.end(),
                        [&](const std::string& f) { return isAtOrBelowAny(f, points); }))
            holds.push_back({.kind = DiskHold::Kind::overlay, .path = entry.mountPoint});
    }
}

// Processes. udev's own probe of a device ends by itself; the programs that udev's rules and
// udisks run on a new or changed disk (blkid, dumpe2fs) read it for a moment: they are waited
// for, and named only if they stay.
void LinuxDiskControl::Looker::addProcesses(std::vector<DiskHold>& holds) {
    std::vector<DiskHold> probes;
    for (const auto& process : walked_.processes) {
        if (!process.nodes.empty()) {
            const std::string program = control_.processName(process.pid);
            if (!isUdev(process.pid)) {
                DiskHold hold{.kind = DiskHold::Kind::deviceOpen,
                              .path = process.nodes.front(),
                              .pid = process.pid,
                              .program = program};
                (isProbe(process.pid) ? probes : holds).push_back(std::move(hold));
                openNodes_.insert(process.nodes.begin(), process.nodes.end());
            }
        }
        for (const auto& file : process.ringFiles)
            holds.push_back({.kind = DiskHold::Kind::ringFile,
                             .path = file,
                             .pid = process.pid,
                             .program = control_.processName(process.pid)});
        if (process.usesFiles && !inViews_.count(process.pid))
            holds.push_back({.kind = DiskHold::Kind::usesFiles,
                             .pid = process.pid,
                             .program = control_.processName(process.pid)});
    }
    addProbesThatStay(probes, holds);
}

// udev's workers are known by the daemon's program file and parentage, never by the name a
// process gives itself.
bool LinuxDiskControl::Looker::isUdev(int32_t pid) {
    if (!udevd_)
        udevd_ = control_.udevDaemon();
    return control_.isUdevWorker(pid, *udevd_);
}

// A program that udev's rules or udisks run, or one that ended since the walk saw it (a probe
// too, most likely): each is looked at again before it is named.
bool LinuxDiskControl::Looker::isProbe(int32_t pid) {
    const auto parent = ProcessFacts::parentPid(pid, paths_.proc);
    return !parent || isUdev(*parent) || control_.processName(*parent) == "udisksd";
}

void LinuxDiskControl::Looker::addProbesThatStay(const std::vector<DiskHold>& probes,
                                                 std::vector<DiskHold>& holds) const {
    const auto probesEnd = std::chrono::steady_clock::now() + probeWait;
    for (const auto& probe : probes) {
        while (control_.opensNode(probe.pid, nodes_) &&
               std::chrono::steady_clock::now() < probesEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (control_.opensNode(probe.pid, nodes_))
            holds.push_back(probe);
    }
}

// Devices stacked on it (device-mapper, md) that nothing of this drive mounts, and its partitions
// that nothing mounts yet the system claims (a swap partition, a member of a file system mounted
// from another disk): no unmount here ends them.
void LinuxDiskControl::Looker::addUnmountedDevices(std::vector<DiskHold>& holds) const {
    std::set<std::string> mounted;
    for (const auto& mount : mounts_)
        mounted.insert(mount.device);
    for (const auto& name : devices_) {
        if (name == disk_ || mounted.count(name) ||
            !entriesOf(control_.classBlock(name) + "/holders").empty())
            continue;
        if (auto hold = stackedHold(name))
            holds.push_back(std::move(*hold));
        else if (auto claim = claimedHold(name))
            holds.push_back(std::move(*claim));
    }
}

// A stacked device lists what it sits on; a partition does not.
std::optional<DiskHold> LinuxDiskControl::Looker::stackedHold(const std::string& name) const {
    std::string below;
    for (const auto& slave : entriesOf(control_.classBlock(name) + "/slaves"))
        if (names_.count(slave) && below.empty())
            below = slave;
    if (below.empty())
        return std::nullopt;
    const std::string mapped = readLine(control_.classBlock(name) + "/dm/name");
    return DiskHold{.kind = DiskHold::Kind::stacked,
                    .path = "/dev/" + below,
                    .device = mapped.empty() ? "/dev/" + name : "/dev/mapper/" + mapped};
}

std::optional<DiskHold> LinuxDiskControl::Looker::claimedHold(const std::string& name) const {
    const dev_t number = numberOf(readLine(control_.classBlock(name) + "/dev"));
    if (swapNodes_.count(number) || openNodes_.count(paths_.dev + "/" + name))
        return std::nullopt;
    if (exclusiveOpenError(paths_.dev + "/" + name) != EBUSY)
        return std::nullopt;
    return DiskHold{.kind = DiskHold::Kind::claimed, .path = "/dev/" + name};
}

std::string LinuxDiskControl::processName(int32_t pid) const {
    return trimmed(ProcessFolder::named(paths_.proc, pid).readRecord("comm").value_or(""));
}

std::optional<LinuxDiskControl::UdevDaemon> LinuxDiskControl::udevDaemon() const {
    // Not the peer the kernel names for a connection: that is whoever called listen(), a parent
    // that forked the daemon and ended, or systemd, which listens for it.
    const auto socket = DiskReach::listeningSocket(readProcessFile(paths_.unixSockets).value_or(""),
                                                   paths_.udevControl);
    if (!socket)
        return std::nullopt;
    return UdevDaemon{*socket};
}

bool LinuxDiskControl::holdsSocket(int32_t pid, uint64_t socket) const {
    const std::string wanted = "socket:[" + std::to_string(socket) + "]";
    bool holds = false;
    ProcessFolder::named(paths_.proc, pid).forEachIn("fd", [&](int fdDir, const char* fd) {
        holds = readLinkAt(fdDir, fd).path == wanted;
        return !holds;
    });
    return holds;
}

bool LinuxDiskControl::isUdevWorker(int32_t pid, const std::optional<UdevDaemon>& udevd) const {
    if (!udevd)
        return false;
    if (holdsSocket(pid, udevd->controlSocket))
        return true;
    // A worker is forked by the daemon and runs its program file.
    const auto parent = ProcessFacts::parentPid(pid, paths_.proc);
    struct statx program {
    }, parentProgram{};
    return parent && holdsSocket(*parent, udevd->controlSocket) &&
           ProcessFolder::named(paths_.proc, pid).stat("exe", program) &&
           ProcessFolder::named(paths_.proc, *parent).stat("exe", parentProgram) &&
           deviceOf(program) == deviceOf(parentProgram) && program.stx_ino == parentProgram.stx_ino;
}

bool LinuxDiskControl::opensNode(int32_t pid, const std::set<dev_t>& nodes) const {
    bool opens = false;
    ProcessFolder::named(paths_.proc, pid).forEachIn("fd", [&](int fdDir, const char* fd) {
        struct statx info {};
        opens = statAt(fdDir, fd, info) && (info.stx_mode & S_IFMT) == S_IFBLK &&
                nodes.count(nodeOf(info)) > 0;
        return !opens;
    });
    return opens;
}

std::optional<bool> LinuxDiskControl::isClaimed(const std::string& disk) {
    bool told = true;
    for (const auto& name : devicesOf(disk)) {
        // A device-mapper or md device on top claims what it sits on; only the top ones tell.
        if (!entriesOf(classBlock(name) + "/holders").empty())
            continue;
        const int error = exclusiveOpenError(paths_.dev + "/" + name);
        if (error == EBUSY)
            return true;
        // A device this user may not open says nothing either way.
        told &= error != EACCES && error != EPERM;
    }
    return told ? std::optional<bool>(false) : std::nullopt;
}

std::error_code LinuxDiskControl::makeReadOnly(const std::string& disk) {
    for (const auto& mount : mountsOf(disk)) {
        // A reconfiguration of the file system itself: every mount of it turns read-only, while
        // the mounts' own flags (nosuid, nodev, noexec) stay as they are.
        const UniqueFd fd(::fspick(AT_FDCWD, mount.mountPoint.c_str(),
                                   FSPICK_CLOEXEC | FSPICK_NO_AUTOMOUNT | FSPICK_SYMLINK_NOFOLLOW));
        if (!fd)
            return systemError(errno);
        int rc = ::fsconfig(fd.get(), FSCONFIG_SET_FLAG, "ro", nullptr, 0);
        if (rc == 0)
            rc = ::fsconfig(fd.get(), FSCONFIG_CMD_RECONFIGURE, nullptr, nullptr, 0);
        if (rc != 0)
            return systemError(errno);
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
    const UniqueFd fd(::open((paths_.dev + "/" + disk).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return systemError(errno);
    if (::ioctl(fd.get(), CDROMEJECT, 0) != 0)
        return systemError(errno);
    return {};
}

std::error_code LinuxDiskControl::detachLoop(const std::string& disk) {
    const UniqueFd fd(::open((paths_.dev + "/" + disk).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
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
        while ((rc = ::ioctl(fd.get(), BLKPG, &arg)) != 0 && errno == EBUSY &&
               std::chrono::steady_clock::now() < probesEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // ENXIO: already gone; EBUSY: still open, which the check after the eject sees.
        if (rc != 0 && errno != ENXIO && errno != EBUSY)
            return systemError(errno);
    }
    // While the device is still open elsewhere (a detached mount in use), the kernel defers the
    // detach until it is closed.
    const int rc = ::ioctl(fd.get(), LOOP_CLR_FD, 0);
    const int error = errno;
    if (rc == 0 || error == ENXIO) // ENXIO: nothing attached any more
        return {};
    return systemError(error);
}

std::error_code LinuxDiskControl::removeDevice(const std::string& disk) {
    const std::string control = paths_.sysfs + "/block/" + disk + "/device/delete";
    if (::access(control.c_str(), F_OK) != 0)
        return systemError(ENOTSUP); // no way to remove this kind of disk here
    const UniqueFd fd(::open(control.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd)
        return systemError(errno);
    const ssize_t written = ::write(fd.get(), "1", 1);
    const int error = errno;
    if (written != 1)
        return systemError(written < 0 ? error : EIO);
    return {};
}

} // namespace quorvel
