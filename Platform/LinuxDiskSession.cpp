#include "Platform/LinuxDiskSession.h"

#include "Platform/DiskNames.h"
#include "Shared/MountTable.h"
#include "Shared/RemovableMount.h"
#include "Shared/Text.h"

#include <algorithm>
#include <atomic>
#include <blkid/blkid.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <linux/netlink.h>
#include <map>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvel {

namespace {

constexpr auto probeTimeout = std::chrono::seconds(5);
constexpr int maxStackDepth = 16; // device-mapper and md stacks deeper than this are not walked

std::optional<std::string> readTrimmed(const std::string& path) {
    auto text = readFile(path);
    if (!text)
        return std::nullopt;
    return trimmed(*text);
}

bool exists(const std::string& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// A kernel block-device name: one path component, nothing that could leave the sysfs folder.
// "\x20" and the like in udev's *_ENC values.
std::string unescapeHex(const std::string& text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hex(text[i + 2]) >= 0 &&
            hex(text[i + 3]) >= 0) {
            out += char(hex(text[i + 2]) * 16 + hex(text[i + 3]));
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

using Properties = std::map<std::string, std::string>;

// KEY=VALUE lines; udev's database prefixes them with "E:".
Properties parseProperties(const std::string& text, bool udevDatabase) {
    Properties properties;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (udevDatabase) {
            if (line.compare(0, 2, "E:") != 0)
                continue;
            line.erase(0, 2);
        }
        auto equals = line.find('=');
        if (equals == std::string::npos || equals == 0)
            continue;
        properties[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return properties;
}

std::optional<std::string> property(const Properties& properties, const std::string& key) {
    auto it = properties.find(key);
    if (it == properties.end() || it->second.empty())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> labelOf(const Properties& properties) {
    if (auto encoded = property(properties, "ID_FS_LABEL_ENC"))
        return unescapeHex(*encoded);
    return property(properties, "ID_FS_LABEL");
}

} // namespace

struct LinuxDiskSession::Device {
    std::string physical;
    bool isLoop = false;
    std::optional<bool> internal;
    bool ejectable = false;
    bool removable = false;
    std::optional<std::string> model;
};

LinuxDiskSession::LinuxDiskSession() : LinuxDiskSession(Paths{}) {}
LinuxDiskSession::LinuxDiskSession(Paths paths) : paths_(std::move(paths)) {}
LinuxDiskSession::~LinuxDiskSession() = default;

std::string LinuxDiskSession::volumeKind(const std::string& fsType) {
    if (fsType == "vfat" || fsType == "msdos" || fsType == "fat")
        return "msdos";
    if (fsType == "hfsplus" || fsType == "hfs")
        return "hfs";
    if (fsType == "ntfs" || fsType == "ntfs3")
        return "ntfs";
    return fsType;
}

std::string LinuxDiskSession::formatDescription(const std::string& fsType) {
    static const std::map<std::string, std::string> names{
        {"vfat", "MS-DOS (FAT)"}, {"msdos", "MS-DOS (FAT)"},
        {"exfat", "ExFAT"},       {"ntfs", "NTFS"},
        {"ntfs3", "NTFS"},        {"hfsplus", "Mac OS Extended"},
        {"apfs", "APFS"},         {"xfs", "XFS"},
        {"btrfs", "Btrfs"},       {"iso9660", "ISO 9660"},
        {"udf", "UDF"},           {"f2fs", "F2FS"},
    };
    auto it = names.find(fsType);
    return it == names.end() ? fsType : it->second;
}

bool LinuxDiskSession::isNetworkFileSystem(const std::string& fsType) {
    static const std::set<std::string> network{
        "nfs",   "nfs4",       "cifs",        "smb3",      "smbfs",          "ncpfs",
        "9p",    "afs",        "ceph",        "glusterfs", "fuse.glusterfs", "lustre",
        "sshfs", "fuse.sshfs", "fuse.rclone", "fuse.s3fs", "davfs",          "fuse.davfs2",
    };
    return network.count(fsType) > 0;
}

bool LinuxDiskSession::isBlockDeviceEvent(const char* message, size_t length) {
    bool block = false, relevant = false;
    size_t start = 0;
    while (start < length) {
        const char* item = message + start;
        const size_t itemLength = strnlen(item, length - start);
        const std::string_view field(item, itemLength);
        if (field == "SUBSYSTEM=block")
            block = true;
        else if (field == "ACTION=add" || field == "ACTION=remove" || field == "ACTION=change")
            relevant = true;
        start += itemLength + 1;
    }
    return block && relevant;
}

std::string LinuxDiskSession::sysBlock(const std::string& name) const {
    return paths_.sysfsRoot + "/class/block/" + name;
}

std::vector<MountEntry> LinuxDiskSession::readMounts() const {
    return MountTable::read(paths_.mountInfo);
}

std::optional<std::string> LinuxDiskSession::deviceOf(const MountEntry& entry) const {
    if (entry.major != 0) {
        std::error_code error;
        auto target =
            fs::read_symlink(paths_.sysfsRoot + "/dev/block/" + std::to_string(entry.major) + ":" +
                                 std::to_string(entry.minor),
                             error);
        if (!error) {
            auto name = target.filename().string();
            if (isKernelName(name) && exists(sysBlock(name)))
                return name;
        }
    }
    // Some file systems (btrfs) report an anonymous device number: go by the source instead. The
    // kernel names it by its /dev path; the node itself is looked up under devRoot.
    const std::string devPrefix = "/dev/";
    if (entry.source.compare(0, devPrefix.size(), devPrefix) != 0)
        return std::nullopt;
    const std::string relative = entry.source.substr(devPrefix.size());
    std::string name = fs::path(relative).filename().string();
    std::error_code error;
    auto resolved = fs::canonical(paths_.devRoot + "/" + relative, error);
    if (!error)
        name = resolved.filename().string();
    if (isKernelName(name) && exists(sysBlock(name)))
        return name;
    // /dev/mapper/<name>: the device-mapper device whose dm/name it is.
    const std::string mapperPrefix = "mapper/";
    if (relative.compare(0, mapperPrefix.size(), mapperPrefix) == 0) {
        const auto mapped = relative.substr(mapperPrefix.size());
        for (const auto& item : fs::directory_iterator(paths_.sysfsRoot + "/class/block", error)) {
            const auto candidate = item.path().filename().string();
            if (readTrimmed(sysBlock(candidate) + "/dm/name") == mapped)
                return candidate;
        }
    }
    return std::nullopt;
}

namespace {

Properties udevProperties(const std::string& udevDataDir, const std::string& sysBlockPath) {
    auto dev = readTrimmed(sysBlockPath + "/dev");
    if (!dev)
        return {};
    auto text = readFile(udevDataDir + "/b" + *dev);
    return text ? parseProperties(*text, true) : Properties{};
}

std::optional<Properties> probeNow(const std::string& devicePath, const std::string& mountedType) {
    blkid_probe probe = blkid_new_probe_from_filename(devicePath.c_str());
    if (!probe)
        return std::nullopt;
    // The low-level probe of `blkid -p`: partition entries and superblocks, ambiguity refused.
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
    if (mountedType.empty()) {
        blkid_probe_enable_partitions(probe, 1);
        blkid_probe_set_partitions_flags(probe, BLKID_PARTS_ENTRY_DETAILS);
    } else {
        char* only[] = {const_cast<char*>(mountedType.c_str()), nullptr};
        blkid_probe_filter_superblocks_type(probe, BLKID_FLTR_ONLYIN, only);
    }
    std::optional<Properties> found;
    if (blkid_do_safeprobe(probe) == 0) {
        found.emplace();
        for (const auto& [name, key] :
             {std::pair{"LABEL", "ID_FS_LABEL"}, {"TYPE", "ID_FS_TYPE"}}) {
            const char* value = nullptr;
            if (blkid_probe_lookup_value(probe, name, &value, nullptr) == 0 && value)
                (*found)[key] = value;
        }
    }
    blkid_free_probe(probe);
    return found;
}

} // namespace

std::optional<Properties> LinuxDiskSession::probeDevice(const std::string& devicePath,
                                                        const std::string& mountedType) {
    // A dying device can block a read for long: wait a bounded time and leave the probe behind.
    auto promise = std::make_shared<std::promise<std::optional<Properties>>>();
    auto answer = promise->get_future();
    try {
        std::thread([promise, devicePath, mountedType] {
            auto found = mountedType.empty() ? std::nullopt : probeNow(devicePath, mountedType);
            // The kernel's name of a type can differ from libblkid's ("ntfs3"): probe fully then.
            if (!found || found->empty())
                found = probeNow(devicePath, {});
            promise->set_value(std::move(found));
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    if (answer.wait_for(probeTimeout) != std::future_status::ready)
        return std::nullopt;
    return answer.get();
}

std::optional<LinuxDiskSession::Device>
LinuxDiskSession::physicalFacts(const std::string& bsdName) const {
    if (!isKernelName(bsdName) || !exists(sysBlock(bsdName)))
        return std::nullopt;
    Device device;
    auto physical = physicalWholeDisk(bsdName);
    if (!physical)
        physical = wholeDisk(bsdName);
    device.physical = physical.value_or(bsdName);
    const auto base = sysBlock(device.physical);
    device.isLoop = isLoopName(device.physical);
    const auto udev = udevProperties(paths_.udevDataDir, base);

    std::error_code error;
    const auto realPath = fs::canonical(base, error).string();
    const bool usb = property(udev, "ID_BUS") == std::string("usb") ||
                     (!error && realPath.find("/usb") != std::string::npos);
    device.removable = readTrimmed(base + "/removable") == std::string("1");
    device.ejectable = usb || device.removable || device.isLoop;
    if (device.isLoop || usb)
        device.internal = false;
    else if (exists(base + "/device"))
        device.internal = true;

    device.model = readTrimmed(base + "/device/model");
    if (device.model && device.model->empty())
        device.model.reset();
    if (!device.model) {
        if (auto encoded = property(udev, "ID_MODEL_ENC"))
            device.model = trimmed(unescapeHex(*encoded));
        else
            device.model = property(udev, "ID_MODEL");
    }
    if (device.isLoop)
        device.model = "Disk Image";
    return device;
}

std::optional<std::string> LinuxDiskSession::fileSystemType(const MountEntry& entry,
                                                            const std::string& bsdName) const {
    if (entry.fsType != "fuseblk" && entry.fsType.compare(0, 5, "fuse.") != 0)
        return entry.fsType;
    // A file system in user space: ask what is on the device.
    const auto udev = udevProperties(paths_.udevDataDir, sysBlock(bsdName));
    if (auto type = property(udev, "ID_FS_TYPE"))
        return type;
    if (paths_.probe)
        if (const auto probed = paths_.probe(paths_.devRoot + "/" + bsdName, {}))
            if (auto type = property(*probed, "ID_FS_TYPE"))
                return type;
    return entry.fsType;
}

std::vector<std::string> LinuxDiskSession::mountedVolumePaths() const {
    std::vector<std::string> paths;
    std::set<std::string> seen;
    for (const auto& entry : readMounts()) {
        if (!seen.insert(entry.mountPoint).second)
            continue;
        // udisks' way of hiding a device from the desktop.
        if (entry.major != 0) {
            auto text = readFile(paths_.udevDataDir + "/b" + std::to_string(entry.major) + ":" +
                                 std::to_string(entry.minor));
            if (text && property(parseProperties(*text, true), "UDISKS_IGNORE") == std::string("1"))
                continue;
        }
        paths.push_back(entry.mountPoint);
    }
    return paths;
}

std::optional<VolumeResources> LinuxDiskSession::resources(const std::string& mountPath) const {
    const auto mounts = readMounts();
    // The last mount at a path is the one that is visible there.
    auto it = std::find_if(mounts.rbegin(), mounts.rend(),
                           [&](const MountEntry& entry) { return entry.mountPoint == mountPath; });
    if (it == mounts.rend())
        return std::nullopt;
    const MountEntry& entry = *it;

    VolumeResources resources;
    resources.isLocal = !isNetworkFileSystem(entry.fsType);
    resources.isRootFileSystem = mountPath == "/";
    if (paths_.totalCapacity) {
        resources.totalCapacity = paths_.totalCapacity(mountPath);
    } else {
        struct statvfs info {};
        if (::statvfs(mountPath.c_str(), &info) == 0)
            resources.totalCapacity = int64_t(info.f_blocks) * int64_t(info.f_frsize);
    }

    std::string fsType = entry.fsType;
    if (auto bsd = deviceOf(entry)) {
        if (auto type = fileSystemType(entry, *bsd))
            fsType = *type;
        const auto udev = udevProperties(paths_.udevDataDir, sysBlock(*bsd));
        resources.name = labelOf(udev);
        if (!resources.name && udev.empty() && paths_.probe) {
            // No udev database for it (no udevd running): read the device itself.
            if (const auto probed = paths_.probe(paths_.devRoot + "/" + *bsd, fsType))
                resources.name = labelOf(*probed);
        }
        if (auto device = physicalFacts(*bsd)) {
            resources.isInternal = device->internal;
            resources.isEjectable = device->ejectable;
            resources.isRemovable = device->removable;
        }
    }
    resources.localizedFormatDescription = formatDescription(fsType);
    return resources;
}

std::optional<std::string> LinuxDiskSession::diskForVolumePath(const std::string& mountPath) const {
    const auto mounts = readMounts();
    auto it = std::find_if(mounts.rbegin(), mounts.rend(),
                           [&](const MountEntry& entry) { return entry.mountPoint == mountPath; });
    if (it == mounts.rend())
        return std::nullopt;
    return deviceOf(*it);
}

bool LinuxDiskSession::isRemovableMount(const std::string& mountPath) const {
    const auto mounts = readMounts();
    auto it = std::find_if(mounts.rbegin(), mounts.rend(),
                           [&](const MountEntry& entry) { return entry.mountPoint == mountPath; });
    return it != mounts.rend() && RemovableMount::accepts(*it);
}

std::optional<DiskDescription> LinuxDiskSession::describe(const std::string& bsdName) const {
    auto device = physicalFacts(bsdName);
    if (!device)
        return std::nullopt;
    DiskDescription description;
    description.mediaBSDName = bsdName;
    description.deviceModel = device->model;
    description.deviceInternal = device->internal;
    for (const auto& entry : readMounts()) {
        if (deviceOf(entry) != bsdName)
            continue;
        description.volumePath = entry.mountPoint;
        if (auto type = fileSystemType(entry, bsdName))
            description.volumeKind = volumeKind(*type);
        break;
    }
    if (!description.volumeKind) {
        const auto udev = udevProperties(paths_.udevDataDir, sysBlock(bsdName));
        if (auto type = property(udev, "ID_FS_TYPE"))
            description.volumeKind = volumeKind(*type);
    }
    return description;
}

std::optional<std::string> LinuxDiskSession::wholeDisk(const std::string& bsdName) const {
    if (!isKernelName(bsdName) || !exists(sysBlock(bsdName)))
        return std::nullopt;
    if (!exists(sysBlock(bsdName) + "/partition"))
        return bsdName;
    // A partition's folder sits inside its disk's folder.
    std::error_code error;
    auto real = fs::canonical(sysBlock(bsdName), error);
    if (error)
        return std::nullopt;
    auto parent = real.parent_path().filename().string();
    if (!isKernelName(parent) || !exists(sysBlock(parent)))
        return std::nullopt;
    return parent;
}

std::optional<std::string> LinuxDiskSession::physicalWholeDisk(const std::string& bsdName) const {
    std::function<std::optional<std::string>(const std::string&, int)> walk =
        [&](const std::string& name, int depth) -> std::optional<std::string> {
        auto whole = wholeDisk(name);
        if (!whole || depth > maxStackDepth)
            return whole;
        // Device-mapper and md devices sit on their slaves; follow them to the physical disk.
        std::vector<std::string> slaves;
        std::error_code error;
        for (const auto& item : fs::directory_iterator(sysBlock(*whole) + "/slaves", error))
            slaves.push_back(item.path().filename().string());
        std::sort(slaves.begin(), slaves.end());
        for (const auto& slave : slaves)
            if (auto physical = walk(slave, depth + 1))
                return physical;
        return whole;
    };
    return walk(bsdName, 0);
}

namespace {

class LinuxDiskWatch final : public DiskWatch {
public:
    LinuxDiskWatch(int mountFd, int ueventFd, int stopFd, std::function<void()> onChange)
        : mountFd_(mountFd), ueventFd_(ueventFd), stopFd_(stopFd),
          thread_([this, onChange = std::move(onChange)] { run(onChange); }) {}

    ~LinuxDiskWatch() override {
        const uint64_t one = 1;
        (void)!::write(stopFd_, &one, sizeof one);
        thread_.join();
        for (int fd : {mountFd_, ueventFd_, stopFd_})
            if (fd >= 0)
                ::close(fd);
    }

private:
    void run(const std::function<void()>& onChange) {
        for (;;) {
            pollfd fds[3] = {{stopFd_, POLLIN, 0}, {mountFd_, POLLPRI, 0}, {ueventFd_, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[0].revents)
                return;
            bool changed = false;
            // The kernel flags the mount table with POLLPRI (and POLLERR) after every change.
            if (mountFd_ >= 0 && (fds[1].revents & (POLLPRI | POLLERR)))
                changed = true;
            if (ueventFd_ >= 0 && (fds[2].revents & POLLIN)) {
                char buffer[8192];
                for (;;) {
                    sockaddr_nl sender{};
                    iovec io{buffer, sizeof buffer};
                    msghdr message{};
                    message.msg_name = &sender;
                    message.msg_namelen = sizeof sender;
                    message.msg_iov = &io;
                    message.msg_iovlen = 1;
                    const ssize_t length = ::recvmsg(ueventFd_, &message, MSG_DONTWAIT);
                    if (length <= 0)
                        break;
                    // Only the kernel speaks on this group.
                    if (sender.nl_pid == 0 &&
                        LinuxDiskSession::isBlockDeviceEvent(buffer, size_t(length)))
                        changed = true;
                }
            }
            if (changed)
                onChange();
        }
    }

    int mountFd_, ueventFd_, stopFd_;
    std::thread thread_;
};

} // namespace

std::unique_ptr<DiskWatch> LinuxDiskSession::watch(std::function<void()> onChange) const {
    const int mountFd = ::open(paths_.mountInfo.c_str(), O_RDONLY | O_CLOEXEC);
    int ueventFd =
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (ueventFd >= 0) {
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = 1; // the kernel's own events
        if (::bind(ueventFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(ueventFd);
            ueventFd = -1;
        }
    }
    const int stopFd = ::eventfd(0, EFD_CLOEXEC);
    if ((mountFd < 0 && ueventFd < 0) || stopFd < 0) {
        for (int fd : {mountFd, ueventFd, stopFd})
            if (fd >= 0)
                ::close(fd);
        return nullptr;
    }
    return std::make_unique<LinuxDiskWatch>(mountFd, ueventFd, stopFd, std::move(onChange));
}

} // namespace quorvel
