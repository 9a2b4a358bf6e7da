#include "Platform/LinuxDiskControl.h"

#include "Platform/DiskNames.h"
#include "Shared/MountTable.h"
#include "Shared/RemovableMount.h"
#include "Shared/Text.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvel {

namespace {

// The one-line value of a sysfs attribute ("8:17", "0").
std::string readLine(const std::string& path) {
    return trimmed(readFile(path).value_or(""));
}

} // namespace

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
    std::map<std::string, std::string> byNumber; // "8:17" -> sdb1
    std::set<std::string> names;
    for (const auto& name : devicesOf(disk)) {
        names.insert(name);
        const std::string number = readLine(classBlock(name) + "/dev");
        if (!number.empty())
            byNumber[number] = name;
    }
    std::vector<Mount> out;
    const auto lines = MountTable::read(paths_.mountinfo);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string number = std::to_string(it->major) + ":" + std::to_string(it->minor);
        if (auto found = byNumber.find(number); found != byNumber.end()) {
            out.push_back({found->second, it->mountPoint});
            continue;
        }
        // Some file systems (btrfs) report an anonymous device number; the device they sit on is
        // found by the shared rule, never by what a source text claims (a FUSE mount may name any
        // /dev path).
        if (it->major == 0)
            if (const auto device = RemovableMount::backingDevice(*it, {paths_.sysfs, paths_.dev});
                device && names.count(*device))
                out.push_back({*device, it->mountPoint});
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

bool LinuxDiskControl::carriesSwap(const std::string& disk) {
    std::set<std::string> names, numbers;
    for (const auto& name : devicesOf(disk)) {
        names.insert(name);
        numbers.insert(readLine(classBlock(name) + "/dev"));
    }
    const auto text = readFile(paths_.swaps);
    if (!text)
        return false;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string field;
        if (!(words >> field))
            continue;
        const std::string file = MountTable::unescape(field);
        const std::string prefix = "/dev/";
        if (file.rfind(prefix, 0) == 0) {
            // A swap partition: its node, with /dev/disk/by-* links and mapper names resolved.
            std::error_code ec;
            const auto node = fs::canonical(paths_.dev + "/" + file.substr(prefix.size()), ec);
            const std::string name = (ec ? fs::path(file) : node).filename().string();
            if (names.count(name))
                return true;
            continue;
        }
        // A swap file lives on the device its file system is mounted from.
        struct stat info {};
        if (::stat(file.c_str(), &info) == 0 &&
            numbers.count(std::to_string(major(info.st_dev)) + ":" +
                          std::to_string(minor(info.st_dev))))
            return true;
    }
    return false;
}

bool LinuxDiskControl::isMountedAt(const std::string& mountPoint) const {
    const auto lines = MountTable::read(paths_.mountinfo);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const MountEntry& l) { return l.mountPoint == mountPoint; });
}

void LinuxDiskControl::flush(const std::string& disk) {
    // syncfs of each file system, so that one eject never waits for the writeback of other disks.
    for (const auto& mount : mountsOf(disk)) {
        const int fd = ::open(mount.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue; // gone meanwhile; the unmount flushes what is left anyway
        ::syncfs(fd);
        ::close(fd);
    }
}

std::optional<Dissent> LinuxDiskControl::makeReadOnly(const std::string& disk) {
    for (const auto& mount : mountsOf(disk)) {
        // A reconfiguration of the file system itself: every mount of it turns read-only, while
        // the mounts' own flags (nosuid, nodev, noexec) stay as they are.
        const int fd = ::fspick(AT_FDCWD, mount.mountPoint.c_str(),
                                FSPICK_CLOEXEC | FSPICK_NO_AUTOMOUNT | FSPICK_SYMLINK_NOFOLLOW);
        if (fd < 0)
            return Dissent::fromErrno(errno);
        int rc = ::fsconfig(fd, FSCONFIG_SET_FLAG, "ro", nullptr, 0);
        if (rc == 0)
            rc = ::fsconfig(fd, FSCONFIG_CMD_RECONFIGURE, nullptr, nullptr, 0);
        const int error = errno;
        ::close(fd);
        if (rc != 0)
            return Dissent::fromErrno(error);
    }
    return std::nullopt;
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
        std::ifstream maps(path);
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

std::optional<Dissent> LinuxDiskControl::unmountWhole(const std::string& disk, bool force) {
    for (const auto& mount : mountsOf(disk)) {
        // A link swapped in for the mount folder is not followed to another mount.
        if (::umount2(mount.mountPoint.c_str(), UMOUNT_NOFOLLOW | (force ? MNT_DETACH : 0)) == 0)
            continue;
        const int error = errno;
        // Someone else unmounted it in the meantime: that is what we wanted.
        if ((error == EINVAL || error == ENOENT) && !isMountedAt(mount.mountPoint))
            continue;
        return Dissent::fromErrno(error);
    }
    return std::nullopt;
}

std::optional<Dissent> LinuxDiskControl::eject(const std::string& disk) {
    if (!isKernelName(disk))
        return Dissent::fromErrno(EINVAL);
    if (fs::exists(classBlock(disk) + "/loop") || disk.rfind("loop", 0) == 0)
        return detachLoop(disk);
    return removeDevice(disk);
}

std::optional<Dissent> LinuxDiskControl::detachLoop(const std::string& disk) {
    const int fd = ::open((paths_.dev + "/" + disk).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Dissent::fromErrno(errno);
    // Partitions made by partx outlive the detach unless they are dropped first; one still in use
    // stays until its last user lets go.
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
        ::ioctl(fd, BLKPG, &arg);
    }
    // While the device is still open elsewhere (a detached mount in use), the kernel defers the
    // detach until it is closed.
    const int rc = ::ioctl(fd, LOOP_CLR_FD, 0);
    const int error = errno;
    ::close(fd);
    if (rc == 0 || error == ENXIO) // ENXIO: nothing attached any more
        return std::nullopt;
    return Dissent::fromErrno(error);
}

std::optional<Dissent> LinuxDiskControl::removeDevice(const std::string& disk) {
    const std::string control = paths_.sysfs + "/block/" + disk + "/device/delete";
    if (::access(control.c_str(), F_OK) != 0)
        return Dissent::fromErrno(ENOTSUP); // no way to remove this kind of disk here
    const int fd = ::open(control.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return Dissent::fromErrno(errno);
    const ssize_t written = ::write(fd, "1", 1);
    const int error = errno;
    ::close(fd);
    if (written != 1)
        return Dissent::fromErrno(written < 0 ? error : EIO);
    return std::nullopt;
}

} // namespace quorvel
