#include "Platform/LinuxDiskControl.h"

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
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <linux/blkpg.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvel {

namespace {

// The one-line value of a sysfs attribute ("8:17", "0").
std::string readLine(const std::string& path) {
    return trimmed(readFile(path).value_or(""));
}

dev_t numberOf(const std::string& text) {
    unsigned high = 0, low = 0;
    return std::sscanf(text.c_str(), "%u:%u", &high, &low) == 2 ? makedev(high, low) : 0;
}

// The optional fields of each line of a mountinfo text ("shared:3 master:1"), by mount id.
std::map<int, std::vector<std::string>> optionalFields(const std::string& text) {
    std::map<int, std::vector<std::string>> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word;
        std::vector<std::string> fields;
        while (words >> word && word != "-")
            fields.push_back(word);
        if (fields.size() < 6)
            continue;
        const auto id = parseWhole<int>(fields[0]);
        if (id)
            out[*id].assign(fields.begin() + 6, fields.end());
    }
    return out;
}

// The peer group a mount propagates to ("shared:N" -> N), or the one it follows ("master:N").
std::optional<std::string> tagged(const std::vector<std::string>& fields, std::string_view tag) {
    for (const auto& field : fields)
        if (field.starts_with(tag))
            return field.substr(tag.size());
    return std::nullopt;
}

// How long the eject waits for the short reads of a new or changed disk by udev's rules and udisks.
constexpr auto probeWait = std::chrono::seconds(2);

// udev's own probe of a device ends by itself; it is not a user of the disk.
bool isUdev(const std::string& program) {
    return program == "systemd-udevd" || program == "(udev-worker)" || program == "udevd";
}

// Calls `each` with the name of every entry of the open folder `dir` but "." and "..", until it
// answers false. Straight getdents64 calls: a walk of /proc opens a folder per process, and the
// directory stream would add a stat of each.
template <class Each> void forEachEntry(int dir, Each&& each) {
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
    }
}

std::string withoutDeletedMark(std::string path) {
    constexpr std::string_view mark = " (deleted)";
    if (path.ends_with(mark))
        path.erase(path.size() - mark.size());
    return path;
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
    std::error_code ec;
    // Partitions are the disk's subfolders that hold a "partition" file; their names start with
    // the disk's ("sdb1", "loop3p1"), which spares a look into every other attribute folder.
    for (const auto& entry : fs::directory_iterator(classBlock(disk), ec))
        if (entry.path().filename().string().starts_with(disk) &&
            fs::exists(entry.path() / "partition", ec))
            pending.push_back(entry.path().filename().string());
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.erase(pending.begin());
        if (!seen.insert(name).second)
            continue;
        out.push_back(name);
        for (const auto& holder : fs::directory_iterator(classBlock(name) + "/holders", ec))
            pending.push_back(holder.path().filename().string());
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
            out.push_back({found->second, it->mountPoint, it->root});
            continue;
        }
        // Some file systems (btrfs) report an anonymous device number; the device they sit on is
        // found by the shared rule, never by what a source text claims (a FUSE mount may name any
        // /dev path).
        if (it->major == 0)
            if (const auto device = RemovableMount::backingDevice(*it, {paths_.sysfs, paths_.dev});
                device && names.count(*device))
                out.push_back({*device, it->mountPoint, it->root});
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

std::vector<std::string> LinuxDiskControl::swapAreas() const {
    std::vector<std::string> out;
    const auto text = readFile(paths_.swaps);
    if (!text)
        return out;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string field;
        if (words >> field)
            out.push_back(MountTable::unescape(field));
    }
    return out;
}

bool LinuxDiskControl::carriesSwap(const std::string& disk) {
    std::set<std::string> names;
    for (const auto& name : devicesOf(disk))
        names.insert(name);
    for (const auto& file : swapAreas()) {
        const std::string prefix = "/dev/";
        if (!file.starts_with(prefix))
            continue; // a swap file: kernelHolds names it
        // A swap partition: its node, with /dev/disk/by-* links and mapper names resolved.
        std::error_code ec;
        const auto node = fs::canonical(paths_.dev + "/" + file.substr(prefix.size()), ec);
        const std::string name = (ec ? fs::path(file) : node).filename().string();
        if (names.count(name))
            return true;
    }
    return false;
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
    std::optional<std::map<std::string, std::string>> properties;
    if (paths_.udevProperties) {
        properties = paths_.udevProperties(disk);
    } else if (const auto record = LinuxDiskSession::readUdevRecord(disk)) {
        properties = record->properties;
    }
    return LinuxDiskSession::diskKind(paths_.sysfs, disk,
                                      properties.value_or(std::map<std::string, std::string>{}));
}

std::vector<DiskHold> LinuxDiskControl::kernelHolds(const std::string& disk) {
    std::vector<DiskHold> out;
    const auto devices = devicesOf(disk);
    if (devices.empty())
        return out;
    const auto table = MountTable::read(paths_.mountinfo);
    const auto mounts = mountsIn(devices, table);
    const auto numbers = fileSystemNumbers(devices, mounts);
    const auto isOn = [&](const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && numbers.count(info.st_dev) > 0;
    };

    // Swap files: a swap partition is carriesSwap's.
    for (const auto& area : swapAreas()) {
        const std::string file = withoutDeletedMark(area);
        if (!file.starts_with("/dev/") && isOn(file))
            out.push_back({.kind = DiskHold::Kind::swapFile, .path = file});
    }

    // Other file systems mounted inside its mounts keep them from being unmounted.
    std::set<std::string> own;
    for (const auto& mount : mounts)
        own.insert(mount.mountPoint);
    for (const auto& line : table) {
        if (own.count(line.mountPoint))
            continue;
        const bool inside = std::any_of(own.begin(), own.end(), [&](const std::string& point) {
            return isBelow(line.mountPoint, point);
        });
        if (inside)
            out.push_back({.kind = DiskHold::Kind::mountInside, .path = line.mountPoint});
    }

    // Disk images on it attached as loop devices.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(paths_.sysfs + "/block", ec)) {
        const std::string name = entry.path().filename().string();
        if (!isLoopName(name) || std::find(devices.begin(), devices.end(), name) != devices.end())
            continue;
        const std::string file =
            withoutDeletedMark(readLine(entry.path().string() + "/loop/backing_file"));
        if (!file.empty() && isOn(file))
            out.push_back({.kind = DiskHold::Kind::loopImage, .path = file, .device = name});
    }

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
            out.push_back({.kind = DiskHold::Kind::folderMount, .path = mount.mountPoint});
        else if (!HelperPolicy::isPlausibleMountPath(mount.mountPoint))
            out.push_back({.kind = DiskHold::Kind::otherMount, .path = mount.mountPoint});
    }
    return out;
}

std::vector<DiskHold> LinuxDiskControl::reach(const std::string& disk) {
    std::vector<DiskHold> out;
    const auto devices = devicesOf(disk);
    if (devices.empty())
        return out;
    const std::set<std::string> names(devices.begin(), devices.end());
    const auto nodes = deviceNumbers(devices);
    const auto tableText = readFile(paths_.mountinfo);
    const auto table = tableText ? MountTable::parse(*tableText) : std::vector<MountEntry>{};
    const auto mounts = mountsIn(devices, table);
    const auto numbers = fileSystemNumbers(devices, mounts);

    // The peer groups of this view's mounts of the disk: a view whose mount follows one of them
    // loses it with this view's unmount.
    std::set<std::string> groups;
    {
        const auto fields = optionalFields(tableText.value_or(""));
        for (const auto& line : table) {
            const auto found = fields.find(line.mountId);
            const bool ours = std::any_of(mounts.begin(), mounts.end(), [&](const Mount& m) {
                return m.mountPoint == line.mountPoint;
            });
            if (ours && found != fields.end())
                if (const auto group = tagged(found->second, "shared:"))
                    groups.insert(*group);
        }
    }
    const auto isDisks = [&](const MountEntry& line) {
        if (nodes.count(makedev(line.major, line.minor)))
            return true;
        if (line.major != 0)
            return false;
        const auto device = RemovableMount::backingDevice(line, {paths_.sysfs, paths_.dev});
        return device && names.count(*device) > 0;
    };
    // Where a view has the disk mounted on its own; empty when it has not.
    const auto ownMountOf = [&](const std::string& mountinfo) -> std::string {
        const auto text = readFile(mountinfo).value_or("");
        const auto fields = optionalFields(text);
        for (const auto& line : MountTable::parse(text)) {
            if (!isDisks(line))
                continue;
            const auto found = fields.find(line.mountId);
            const auto tags = found == fields.end() ? std::vector<std::string>{} : found->second;
            const auto master = tagged(tags, "master:");
            const auto shared = tagged(tags, "shared:");
            if ((master && groups.count(*master)) || (shared && groups.count(*shared)))
                continue;
            return line.mountPoint;
        }
        return {};
    };

    struct View {
        std::string mountPoint; // empty: the disk is not mounted there on its own
        std::vector<std::pair<int32_t, std::string>> processes;
    };
    std::map<ino_t, View> views;
    struct stat self {};
    const bool knowSelf = ::stat((paths_.proc + "/self/ns/mnt").c_str(), &self) == 0;
    const int32_t me = ::getpid();

    // The programs that udev's rules and udisks run on a new or changed disk (blkid, dumpe2fs)
    // read it for a moment: they are waited for below, and named only if they stay.
    std::vector<DiskHold> probes;
    const auto isProbe = [&](int32_t pid) {
        const auto stat = ProcessFacts::readStat(pid, paths_.proc);
        if (!stat)
            return false;
        const auto parent = readLine(paths_.proc + "/" + std::to_string(stat->ppid) + "/comm");
        return isUdev(parent) || parent == "udisksd";
    };
    // The disk's device node that descriptor `fd` of an open fd folder is: only links into /dev
    // are looked at more closely, since a stat of any other file may wait on its file system (a
    // stalled NFS or FUSE server). Absent for any other file; `denied` when the folder is not
    // ours to read.
    const auto diskNodeAt = [&](int fdDir, const char* fd, bool& denied) {
        auto link = readLinkAt(fdDir, fd);
        denied = link.error == std::errc::permission_denied;
        struct stat info {};
        if (!link.path.starts_with("/dev/") || ::fstatat(fdDir, fd, &info, 0) != 0 ||
            !S_ISBLK(info.st_mode) || !nodes.count(info.st_rdev))
            return std::optional<std::string>();
        return std::optional<std::string>(std::move(link.path));
    };
    const auto stillOpens = [&](const DiskHold& probe) {
        const std::string fds = paths_.proc + "/" + std::to_string(probe.pid) + "/fd";
        const int fdDir = ::open(fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool opens = false, denied = false;
        forEachEntry(fdDir, [&](const char* fd) {
            opens = diskNodeAt(fdDir, fd, denied).has_value();
            return !opens && !denied;
        });
        if (fdDir >= 0)
            ::close(fdDir);
        return opens;
    };

    const int procDir = ::open(paths_.proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    forEachEntry(procDir, [&](const char* entry) {
        const auto pid = parseWhole<int32_t>(entry);
        if (!pid || *pid <= 0 || *pid == me)
            return true;
        const std::string dir = paths_.proc + "/" + entry;
        std::string program;
        const auto name = [&]() -> const std::string& {
            if (program.empty())
                program = readLine(dir + "/comm");
            return program;
        };
        struct stat view {};
        if (knowSelf && ::stat((dir + "/ns/mnt").c_str(), &view) == 0 &&
            view.st_ino != self.st_ino) {
            auto found = views.find(view.st_ino);
            if (found == views.end())
                found = views.emplace(view.st_ino, View{ownMountOf(dir + "/mountinfo"), {}}).first;
            if (!found->second.mountPoint.empty())
                found->second.processes.emplace_back(*pid, name());
        }
        // The device nodes it has open.
        const int fdDir = ::openat(procDir, (std::string(entry) + "/fd").c_str(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        forEachEntry(fdDir, [&](const char* fd) {
            bool denied = false;
            const auto node = diskNodeAt(fdDir, fd, denied);
            // The right to look is the process's, not the descriptor's: none of the rest opens.
            if (denied)
                return false;
            if (!node || isUdev(name()))
                return true;
            (isProbe(*pid) ? probes : out)
                .push_back({.kind = DiskHold::Kind::deviceOpen,
                            .path = *node,
                            .pid = *pid,
                            .program = name()});
            return false;
        });
        if (fdDir >= 0)
            ::close(fdDir);
        return true;
    });
    if (procDir >= 0)
        ::close(procDir);
    const auto probesEnd = std::chrono::steady_clock::now() + probeWait;
    for (const auto& probe : probes) {
        while (stillOpens(probe) && std::chrono::steady_clock::now() < probesEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (stillOpens(probe))
            out.push_back(probe);
    }

    // A view that has the disk mounted is held by the processes there that use it, else by the
    // processes that keep the view itself.
    const auto uses = [&](int32_t pid) {
        const std::string dir = paths_.proc + "/" + std::to_string(pid);
        const auto on = [&](const std::string& path) {
            struct stat info {};
            return ::stat(path.c_str(), &info) == 0 && numbers.count(info.st_dev) > 0;
        };
        if (on(dir + "/cwd") || on(dir + "/root"))
            return true;
        std::error_code fdError;
        for (const auto& fd : fs::directory_iterator(dir + "/fd", fdError))
            if (on(fd.path().string()))
                return true;
        return false;
    };
    for (const auto& [inode, view] : views) {
        if (view.mountPoint.empty() || view.processes.empty())
            continue;
        size_t before = out.size();
        for (const auto& [pid, program] : view.processes)
            if (uses(pid))
                out.push_back({.kind = DiskHold::Kind::otherView,
                               .path = view.mountPoint,
                               .pid = pid,
                               .program = program});
        if (out.size() == before)
            out.push_back({.kind = DiskHold::Kind::otherView,
                           .path = view.mountPoint,
                           .pid = view.processes.front().first,
                           .program = view.processes.front().second});
    }
    return out;
}

bool LinuxDiskControl::isClaimed(const std::string& disk) {
    std::error_code ec;
    for (const auto& name : devicesOf(disk)) {
        // A device-mapper or md device on top claims what it sits on; only the top ones tell.
        if (!fs::is_empty(classBlock(name) + "/holders", ec) && !ec)
            continue;
        const int fd =
            ::open((paths_.dev + "/" + name).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        if (errno == EBUSY)
            return true;
    }
    return false;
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
    const auto isOn = [&](const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 &&
               std::find(ids.begin(), ids.end(), info.st_dev) != ids.end();
    };
    // A mapped file names its device as "major:minor" in hexadecimal.
    const auto mapsAny = [&](const std::string& path) {
        std::istringstream maps(readFile(path).value_or("")); // close-on-exec, unlike ifstream
        for (std::string line; std::getline(maps, line);) {
            std::istringstream fields(line);
            std::string range, perms, offset, device;
            if (!(fields >> range >> perms >> offset >> device))
                continue;
            const auto colon = device.find(':');
            if (colon == std::string::npos)
                continue;
            const unsigned long high = std::strtoul(device.substr(0, colon).c_str(), nullptr, 16);
            const unsigned long low = std::strtoul(device.substr(colon + 1).c_str(), nullptr, 16);
            if ((high || low) && std::find(ids.begin(), ids.end(), makedev(high, low)) != ids.end())
                return true;
        }
        return false;
    };
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(paths_.proc, ec)) {
        const std::string name = entry.path().filename().string();
        const auto pid = parseWhole<int32_t>(name);
        if (!pid || *pid <= 0)
            continue;
        const std::string dir = entry.path().string();
        bool uses = isOn(dir + "/cwd") || isOn(dir + "/root");
        if (!uses) {
            std::error_code fdError;
            for (const auto& fd : fs::directory_iterator(dir + "/fd", fdError))
                if ((uses = isOn(fd.path().string())))
                    break;
        }
        if (!uses)
            uses = mapsAny(dir + "/maps");
        if (uses)
            out.push_back({*pid, readLine(dir + "/comm")});
    }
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
