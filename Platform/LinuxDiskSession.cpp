#include "Platform/LinuxDiskSession.h"

#include "Platform/DiskReach.h"
#include "Shared/DiskNames.h"
#include "Shared/FileSystem.h"
#include "Shared/HelperPolicy.h"
#include "Shared/LazyLibrary.h"
#include "Shared/MountTable.h"
#include "Shared/RemovableMount.h"
#include "Shared/Text.h"
#include "Shared/UniqueFd.h"
#include "Shared/Worker.h"

#include <algorithm>
#include <blkid/blkid.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <libudev.h>
#include <linux/fs.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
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

// "\x20" and the like in udev's *_ENC values.
std::string unescapeHex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            hexDigit(text[i + 2]) >= 0 && hexDigit(text[i + 3]) >= 0) {
            out += char(hexDigit(text[i + 2]) * 16 + hexDigit(text[i + 3]));
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

using Properties = LinuxDiskSession::Properties;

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

// The label the kernel holds for the file system mounted at the entry's mount point (ext4,
// btrfs, xfs, f2fs answer; others do not); absent when it cannot tell or the folder there is not
// that file system (a folder of the same name, or a mount that changed since the table was read).
std::optional<std::string> mountedLabel(const MountEntry& entry) {
    // A file system in user space would pass the question to its server.
    if (entry.fsType.starts_with("fuse"))
        return std::nullopt;
    const UniqueFd dir(
        ::open(entry.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dir)
        return std::nullopt;
    std::optional<std::string> label;
    struct stat info {};
    char buffer[FSLABEL_MAX + 1] = {};
    if (::fstat(dir.get(), &info) == 0 && ::major(info.st_dev) == entry.major &&
        ::minor(info.st_dev) == entry.minor && ::ioctl(dir.get(), FS_IOC_GETFSLABEL, buffer) == 0)
        label = std::string(buffer, ::strnlen(buffer, FSLABEL_MAX));
    return label;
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

// One reading of the mount table, and what was looked up in it: every answer of one enumeration
// comes from the same table, and each device is looked up once.
struct LinuxDiskSession::Reading {
    std::vector<MountEntry> mounts;
    std::mutex mutex; // guards what follows
    std::optional<bool> udevRunning;
    std::map<std::string, std::optional<Properties>> records; // current ones only
    std::map<size_t, std::optional<std::string>> devices;     // by index into `mounts`
    std::map<std::string, std::optional<Device>> facts;
    std::map<std::string, std::optional<std::string>> wholeDisks, physicalDisks;

    // The value known for `key`, else what `compute` finds (outside the lock), remembered.
    template <class Key, class Value, class Compute>
    Value remember(std::map<Key, Value>& known, const Key& key, const Compute& compute) {
        {
            std::lock_guard lock(mutex);
            if (auto it = known.find(key); it != known.end())
                return it->second;
        }
        Value value = compute();
        std::lock_guard lock(mutex);
        known.emplace(key, value);
        return value;
    }
};

LinuxDiskSession::LinuxDiskSession() : LinuxDiskSession(Paths{}) {}
LinuxDiskSession::LinuxDiskSession(Paths paths)
    : paths_(std::move(paths)), user_(paths_.user ? *paths_.user : RemovableMount::currentUser()) {}
LinuxDiskSession::~LinuxDiskSession() = default;

DiskKind LinuxDiskSession::diskKind(const std::string& sysfsRoot, const std::string& name,
                                    const Properties& udev) {
    const auto is = [&](const char* key, const char* value) {
        const auto it = udev.find(key);
        return it != udev.end() && it->second == value;
    };
    const std::string base = sysfsRoot + "/class/block/" + name;
    std::error_code ec;
    if (isLoopName(name) || fs::exists(base + "/loop", ec))
        return DiskKind::loop;
    // SCSI peripheral type 5 is a CD/DVD drive.
    if (is("ID_CDROM", "1") || name.starts_with("sr") ||
        readTrimmed(base + "/device/type") == std::string("5"))
        return DiskKind::optical;
    // A reader on a USB bridge powers off with the bridge; one on the MMC bus cannot, and the
    // card is safe to take out once nothing is mounted from it.
    const auto subsystem = readLink(base + "/device/subsystem");
    const auto bus = subsystem ? fs::path(subsystem.path).filename().string() : std::string();
    const bool onUsb = is("ID_BUS", "usb") || bus == "usb";
    if (!onUsb && (bus == "mmc" || name.starts_with("mmcblk") || is("ID_DRIVE_FLASH_SD", "1")))
        return DiskKind::cardReader;
    return DiskKind::removable;
}

std::string LinuxDiskSession::volumeKind(const std::string& fsType) {
    if (fsType == "vfat" || fsType == "msdos" || fsType == "fat")
        return "msdos";
    if (fsType == "hfsplus" || fsType == "hfs")
        return "hfs";
    if (fsType == "ntfs" || fsType == "ntfs3")
        return "ntfs";
    return fsType;
}

std::string LinuxDiskSession::formatDescription(const std::string& fsType,
                                                const std::optional<std::string>& version) {
    // The FAT sizes are told apart as blkid names them; exFAT is a type of its own.
    if (volumeKind(fsType) == "msdos")
        return version && (*version == "FAT12" || *version == "FAT16" || *version == "FAT32")
                   ? "MS-DOS (" + *version + ")"
                   : "MS-DOS (FAT)";
    static const std::map<std::string, std::string> names{
        {"exfat", "ExFAT"}, {"ntfs", "NTFS"}, {"ntfs3", "NTFS"},  {"hfsplus", "HFS+"},
        {"apfs", "APFS"},   {"xfs", "XFS"},   {"btrfs", "Btrfs"}, {"iso9660", "ISO 9660"},
        {"udf", "UDF"},     {"f2fs", "F2FS"},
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

bool LinuxDiskSession::isListening(const std::string& unixSockets, const std::string& path) {
    return DiskReach::listeningSocket(unixSockets, path).has_value();
}

bool LinuxDiskSession::isDeviceChange(const char* action) {
    return action && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0 ||
                      std::strcmp(action, "change") == 0);
}

std::string LinuxDiskSession::sysBlock(const std::string& name) const {
    return paths_.sysfsRoot + "/class/block/" + name;
}

std::shared_ptr<LinuxDiskSession::Reading> LinuxDiskSession::reading() const {
    if (frozen_)
        return frozen_;
    auto r = std::make_shared<Reading>();
    r->mounts = MountTable::read(paths_.mountInfo);
    return r;
}

std::shared_ptr<const DiskSession> LinuxDiskSession::snapshot() const {
    if (frozen_)
        return nullptr;
    auto frozen = std::make_shared<LinuxDiskSession>(*this);
    frozen->frozen_ = reading();
    return frozen;
}

const MountEntry* LinuxDiskSession::mountAt(const Reading& r, const std::string& mountPath) const {
    // The last mount at a path is the one that is visible there.
    auto it = std::find_if(r.mounts.rbegin(), r.mounts.rend(),
                           [&](const MountEntry& entry) { return entry.mountPoint == mountPath; });
    if (it == r.mounts.rend())
        return nullptr;
    // A drive's own mount that something without a device (a FUSE program, a tmpfs) covers is
    // still the drive there: the cover is what holds it, not what it is.
    for (const MountEntry* top = &*it; !RemovableMount::isBlockBacked(*top);) {
        const auto below = std::find_if(r.mounts.begin(), r.mounts.end(), [&](const auto& entry) {
            return entry.mountId == top->parentId && entry.mountPoint == mountPath;
        });
        if (below == r.mounts.end())
            break;
        if (RemovableMount::isBlockBacked(*below))
            return &*below;
        top = &*below;
    }
    return &*it;
}

bool LinuxDiskSession::isCovered(const Reading& r, const MountEntry& entry) const {
    return std::any_of(r.mounts.begin(), r.mounts.end(), [&](const MountEntry& other) {
        return other.parentId == entry.mountId && other.mountPoint == entry.mountPoint;
    });
}

std::optional<std::string> LinuxDiskSession::deviceOf(Reading& r, const MountEntry& entry) const {
    return r.remember(r.devices, static_cast<size_t>(&entry - r.mounts.data()), [&] {
        return RemovableMount::backingDevice(entry, {paths_.sysfsRoot, paths_.devRoot});
    });
}

bool LinuxDiskSession::udevRunning(Reading& r) const {
    {
        std::lock_guard lock(r.mutex);
        if (r.udevRunning)
            return *r.udevRunning;
    }
    // Without its socket file there is no udevd; with one, the daemon may have ended since.
    struct stat control {};
    bool running = ::stat(paths_.udevControl.c_str(), &control) == 0 && S_ISSOCK(control.st_mode);
    if (running) {
        const auto sockets = readFile(paths_.unixSockets);
        running = sockets && isListening(*sockets, paths_.udevControl);
    }
    std::lock_guard lock(r.mutex);
    r.udevRunning = running;
    return running;
}

std::optional<Properties> LinuxDiskSession::currentRecord(Reading& r,
                                                          const std::string& bsdName) const {
    return r.remember(r.records, bsdName, [&] { return currentRecordNow(r, bsdName); });
}

std::optional<Properties> LinuxDiskSession::currentRecordNow(Reading& r,
                                                             const std::string& bsdName) const {
    // udev's record says what udevd saw of a device the last time it looked. It holds only while
    // udevd is there to keep it current, and only for the disk it saw: a disk attached since then
    // (a new loop file, another stick under the same name) has another sequence number.
    std::optional<Properties> current;
    if (paths_.udevRecord && isKernelName(bsdName) && udevRunning(r)) {
        const auto record = paths_.udevRecord(bsdName);
        const auto whole = wholeDisk(bsdName);
        if (record && whole) {
            const auto wholeRecord = *whole == bsdName ? record : paths_.udevRecord(*whole);
            const auto diskSeq = readTrimmed(sysBlock(*whole) + "/diskseq");
            if (wholeRecord && wholeRecord->diskSeq && diskSeq &&
                parseWhole<uint64_t>(*diskSeq) == wholeRecord->diskSeq)
                current = record->properties;
        }
    }
    return current;
}

namespace {

#define QUORVEL_UDEV_FUNCTIONS(X)                                                                  \
    X(udev_new)                                                                                    \
    X(udev_unref)                                                                                  \
    X(udev_device_new_from_subsystem_sysname)                                                      \
    X(udev_device_get_is_initialized)                                                              \
    X(udev_device_get_properties_list_entry)                                                       \
    X(udev_device_get_devlinks_list_entry)                                                         \
    X(udev_device_get_action)                                                                      \
    X(udev_device_unref)                                                                           \
    X(udev_list_entry_get_name)                                                                    \
    X(udev_list_entry_get_next)                                                                    \
    X(udev_list_entry_get_value)                                                                   \
    X(udev_monitor_new_from_netlink)                                                               \
    X(udev_monitor_filter_add_match_subsystem_devtype)                                             \
    X(udev_monitor_enable_receiving)                                                               \
    X(udev_monitor_get_fd)                                                                         \
    X(udev_monitor_receive_device)                                                                 \
    X(udev_monitor_unref)

QUORVEL_LAZY_TABLE(LibUdev, QUORVEL_UDEV_FUNCTIONS);
#undef QUORVEL_UDEV_FUNCTIONS

// Without the library there are no udev records and no udev events, as without udevd.
const LibUdev& libudev() {
    return lazyLibrary<LibUdev>({"libudev.so.1"});
}

} // namespace

std::optional<LinuxDiskSession::UdevRecord>
LinuxDiskSession::readUdevRecord(const std::string& kernelName) {
    const LibUdev& u = libudev();
    if (!isKernelName(kernelName) || !u.loaded)
        return std::nullopt;
    const std::unique_ptr<udev, decltype(&udev_unref)> context(u.udev_new(), u.udev_unref);
    if (!context)
        return std::nullopt;
    const std::unique_ptr<udev_device, decltype(&udev_device_unref)> device(
        u.udev_device_new_from_subsystem_sysname(context.get(), "block", kernelName.c_str()),
        u.udev_device_unref);
    // Without a record udev has not seen the device (or udevd never ran).
    if (!device || u.udev_device_get_is_initialized(device.get()) <= 0)
        return std::nullopt;
    UdevRecord record;
    for (auto* entry = u.udev_device_get_properties_list_entry(device.get()); entry;
         entry = u.udev_list_entry_get_next(entry)) {
        const char* name = u.udev_list_entry_get_name(entry);
        const char* value = u.udev_list_entry_get_value(entry);
        if (name && value)
            record.properties[name] = value;
    }
    const std::string seqLink = "/dev/disk/by-diskseq/";
    for (auto* entry = u.udev_device_get_devlinks_list_entry(device.get()); entry;
         entry = u.udev_list_entry_get_next(entry)) {
        const std::string link = u.udev_list_entry_get_name(entry);
        if (link.starts_with(seqLink))
            if (const auto seq =
                    parseWhole<uint64_t>(std::string_view(link).substr(seqLink.size())))
                record.diskSeq = seq;
    }
    return record;
}

namespace {

// libblkid, loaded by the first probe (only a disk without udev's record is probed), so that no
// start of the program pays for mapping it.
#define QUORVEL_BLKID_FUNCTIONS(X)                                                                 \
    X(blkid_do_safeprobe)                                                                          \
    X(blkid_free_probe)                                                                            \
    X(blkid_new_probe_from_filename)                                                               \
    X(blkid_probe_enable_partitions)                                                               \
    X(blkid_probe_enable_superblocks)                                                              \
    X(blkid_probe_filter_superblocks_type)                                                         \
    X(blkid_probe_lookup_value)                                                                    \
    X(blkid_probe_set_partitions_flags)                                                            \
    X(blkid_probe_set_superblocks_flags)

QUORVEL_LAZY_TABLE(Blkid, QUORVEL_BLKID_FUNCTIONS);
#undef QUORVEL_BLKID_FUNCTIONS

const Blkid& blkid() {
    return lazyLibrary<Blkid>({"libblkid.so.1"});
}

std::optional<Properties> probeNow(const std::string& devicePath, const std::string& mountedType) {
    if (!blkid().loaded)
        return std::nullopt;
    blkid_probe probe = blkid().blkid_new_probe_from_filename(devicePath.c_str());
    if (!probe)
        return std::nullopt;
    // The low-level probe of `blkid -p`: partition entries and superblocks, ambiguity refused.
    blkid().blkid_probe_enable_superblocks(probe, 1);
    blkid().blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE |
                                                         BLKID_SUBLKS_VERSION);
    if (mountedType.empty()) {
        blkid().blkid_probe_enable_partitions(probe, 1);
        blkid().blkid_probe_set_partitions_flags(probe, BLKID_PARTS_ENTRY_DETAILS);
    } else {
        char* only[] = {const_cast<char*>(mountedType.c_str()), nullptr};
        blkid().blkid_probe_filter_superblocks_type(probe, BLKID_FLTR_ONLYIN, only);
    }
    std::optional<Properties> found;
    if (blkid().blkid_do_safeprobe(probe) == 0) {
        found.emplace();
        for (const auto& [name, key] : {std::pair{"LABEL", "ID_FS_LABEL"},
                                        {"TYPE", "ID_FS_TYPE"},
                                        {"VERSION", "ID_FS_VERSION"}}) {
            const char* value = nullptr;
            if (blkid().blkid_probe_lookup_value(probe, name, &value, nullptr) == 0 && value)
                (*found)[key] = value;
        }
    }
    blkid().blkid_free_probe(probe);
    return found;
}

} // namespace

std::optional<Properties> LinuxDiskSession::probeDevice(const std::string& devicePath,
                                                        const std::string& mountedType) {
    // A dying device can block a read for long: wait a bounded time and leave the probe behind.
    auto promise = std::make_shared<std::promise<std::optional<Properties>>>();
    auto answer = promise->get_future();
    // Never joined: the probe owns what it uses and may end long after the answer was given up.
    const auto started = Worker::startForProcess([promise, devicePath, mountedType] {
        auto found = mountedType.empty() ? std::nullopt : probeNow(devicePath, mountedType);
        // The kernel's name of a type can differ from libblkid's ("ntfs3"): probe fully then.
        if (!found || found->empty())
            found = probeNow(devicePath, {});
        promise->set_value(std::move(found));
    });
    if (!started)
        return std::nullopt;
    if (answer.wait_for(probeTimeout) != std::future_status::ready)
        return std::nullopt;
    return answer.get();
}

std::optional<LinuxDiskSession::Device>
LinuxDiskSession::physicalFacts(Reading& r, const std::string& bsdName) const {
    return r.remember(r.facts, bsdName, [&] { return physicalFactsNow(r, bsdName); });
}

std::optional<LinuxDiskSession::Device>
LinuxDiskSession::physicalFactsNow(Reading& r, const std::string& bsdName) const {
    if (!isKernelName(bsdName) || !exists(sysBlock(bsdName)))
        return std::nullopt;
    Device device;
    auto physical = physicalWholeDisk(bsdName);
    if (!physical)
        physical = wholeDisk(bsdName);
    device.physical = physical.value_or(bsdName);
    const auto base = sysBlock(device.physical);
    device.isLoop = isLoopName(device.physical);
    const auto udev = currentRecord(r, device.physical).value_or(Properties{});

    // The class entry links straight to the device's place in the device tree.
    const auto devicePath = readLink(base);
    const bool usb = property(udev, "ID_BUS") == std::string("usb") ||
                     (devicePath && devicePath.path.find("/usb") != std::string::npos);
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

std::optional<std::string> LinuxDiskSession::fileSystemType(Reading& r, const MountEntry& entry,
                                                            const std::string& bsdName) const {
    if (entry.fsType != "fuseblk" && entry.fsType.compare(0, 5, "fuse.") != 0)
        return entry.fsType;
    // A file system in user space: ask what is on the device.
    if (const auto udev = currentRecord(r, bsdName))
        if (auto type = property(*udev, "ID_FS_TYPE"))
            return type;
    if (paths_.probe)
        if (const auto probed = paths_.probe(paths_.devRoot + "/" + bsdName, {}))
            if (auto type = property(*probed, "ID_FS_TYPE"))
                return type;
    return entry.fsType;
}

std::vector<std::string> LinuxDiskSession::mountedVolumePaths() const {
    const auto r = reading();
    std::vector<std::string> paths;
    std::set<std::string> seen;
    for (const auto& entry : r->mounts) {
        if (!seen.insert(entry.mountPoint).second)
            continue;
        // udisks' way of hiding a device from the desktop; only a drive's mount can be hidden.
        if (HelperPolicy::isPlausibleMountPath(entry.mountPoint))
            if (const auto device = deviceOf(*r, entry))
                if (const auto udev = currentRecord(*r, *device);
                    udev && property(*udev, "UDISKS_IGNORE") == std::string("1"))
                    continue;
        paths.push_back(entry.mountPoint);
    }
    return paths;
}

std::optional<VolumeResources> LinuxDiskSession::resources(const std::string& mountPath) const {
    const auto r = reading();
    const MountEntry* entry = mountAt(*r, mountPath);
    if (!entry)
        return std::nullopt;

    VolumeResources resources;
    resources.isLocal = !isNetworkFileSystem(entry->fsType);
    resources.isRootFileSystem = mountPath == "/";
    // Nothing is asked through the path of a covered mount: the cover would answer, and a
    // program behind it may never do so.
    const bool covered = isCovered(*r, *entry);
    if (paths_.totalCapacity) {
        resources.totalCapacity = paths_.totalCapacity(mountPath);
    } else if (!covered) {
        struct statvfs info {};
        if (::statvfs(mountPath.c_str(), &info) == 0)
            resources.totalCapacity = int64_t(info.f_blocks) * int64_t(info.f_frsize);
    }

    std::string fsType = entry->fsType;
    std::optional<std::string> version;
    if (auto bsd = deviceOf(*r, *entry)) {
        if (auto type = fileSystemType(*r, *entry, *bsd))
            fsType = *type;
        auto facts = currentRecord(*r, *bsd);
        // The mounted file system's own label is the kernel's answer: current even while udev's
        // record still describes the device as it was before it was formatted, and it needs no
        // read of the device. A FAT's size is written only on the device, so FAT is read there.
        // A session told not to probe reads no label beyond udev's.
        const auto mounted = paths_.probe && volumeKind(fsType) != "msdos" && !covered
                                 ? mountedLabel(*entry)
                                 : std::nullopt;
        // No record to trust (no udevd running, or its record is of an earlier disk).
        if (!facts && !mounted && paths_.probe)
            facts = paths_.probe(paths_.devRoot + "/" + *bsd, fsType);
        if (mounted) {
            if (!mounted->empty())
                resources.name = *mounted;
        } else if (facts) {
            resources.name = labelOf(*facts);
        }
        if (facts)
            version = property(*facts, "ID_FS_VERSION");
        if (auto device = physicalFacts(*r, *bsd)) {
            resources.isInternal = device->internal;
            resources.isEjectable = device->ejectable;
            resources.isRemovable = device->removable;
        }
    }
    resources.formatDescription = formatDescription(fsType, version);
    return resources;
}

std::optional<std::string> LinuxDiskSession::diskForVolumePath(const std::string& mountPath) const {
    const auto r = reading();
    const MountEntry* entry = mountAt(*r, mountPath);
    return entry ? deviceOf(*r, *entry) : std::nullopt;
}

bool LinuxDiskSession::isRemovableMount(const std::string& mountPath) const {
    const auto r = reading();
    const MountEntry* entry = mountAt(*r, mountPath);
    return entry && RemovableMount::accepts(*entry);
}

std::optional<DiskDescription> LinuxDiskSession::describe(const std::string& bsdName) const {
    const auto r = reading();
    auto device = physicalFacts(*r, bsdName);
    if (!device)
        return std::nullopt;
    DiskDescription description;
    description.mediaBSDName = bsdName;
    description.deviceModel = device->model;
    description.deviceInternal = device->internal;
    for (const auto& entry : r->mounts) {
        if (deviceOf(*r, entry) != bsdName)
            continue;
        description.volumePath = entry.mountPoint;
        if (auto type = fileSystemType(*r, entry, bsdName))
            description.volumeKind = volumeKind(*type);
        break;
    }
    if (!description.volumeKind)
        if (const auto udev = currentRecord(*r, bsdName))
            if (auto type = property(*udev, "ID_FS_TYPE"))
                description.volumeKind = volumeKind(*type);
    return description;
}

std::optional<std::string> LinuxDiskSession::wholeDisk(const std::string& bsdName) const {
    if (frozen_)
        return frozen_->remember(frozen_->wholeDisks, bsdName,
                                 [&] { return wholeDiskNow(bsdName); });
    return wholeDiskNow(bsdName);
}

std::optional<std::string> LinuxDiskSession::physicalWholeDisk(const std::string& bsdName) const {
    if (frozen_)
        return frozen_->remember(frozen_->physicalDisks, bsdName,
                                 [&] { return physicalWholeDiskNow(bsdName); });
    return physicalWholeDiskNow(bsdName);
}

std::optional<std::string> LinuxDiskSession::wholeDiskNow(const std::string& bsdName) const {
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

std::optional<std::string>
LinuxDiskSession::physicalWholeDiskNow(const std::string& bsdName) const {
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

using Udev = std::unique_ptr<udev, decltype(&udev_unref)>;
using Monitor = std::unique_ptr<udev_monitor, decltype(&udev_monitor_unref)>;

// Block-device events from one netlink source: "kernel" (the kernel's own, at once) or "udev"
// (udevd's, once it has recorded the device). libudev drops messages from anyone else.
Monitor blockMonitor(udev* context, const char* source) {
    const LibUdev& u = libudev();
    Monitor monitor(u.udev_monitor_new_from_netlink(context, source), u.udev_monitor_unref);
    if (monitor &&
        (u.udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "block", nullptr) < 0 ||
         u.udev_monitor_enable_receiving(monitor.get()) < 0))
        monitor.reset();
    return monitor;
}

class LinuxDiskWatch final : public DiskWatch {
public:
    // The watch with its thread started; none when no thread is to be had (what it was given
    // goes with it).
    static std::unique_ptr<LinuxDiskWatch> start(UniqueFd mountFd, Udev context, Monitor kernel,
                                                 Monitor daemon, UniqueFd stopFd,
                                                 std::function<void()> onChange) {
        std::unique_ptr<LinuxDiskWatch> watch(
            new LinuxDiskWatch(std::move(mountFd), std::move(context), std::move(kernel),
                               std::move(daemon), std::move(stopFd)));
        auto started = Worker::start(
            [raw = watch.get(), onChange = std::move(onChange)] { raw->run(onChange); });
        if (!started)
            return nullptr;
        watch->thread_ = std::move(*started);
        return watch;
    }

    ~LinuxDiskWatch() override {
        const uint64_t one = 1;
        (void)!::write(stopFd_.get(), &one, sizeof one);
        thread_.join();
    }

private:
    LinuxDiskWatch(UniqueFd mountFd, Udev context, Monitor kernel, Monitor daemon, UniqueFd stopFd)
        : mountFd_(std::move(mountFd)), context_(std::move(context)), kernel_(std::move(kernel)),
          daemon_(std::move(daemon)), stopFd_(std::move(stopFd)) {}

    static int fdOf(const Monitor& monitor) {
        return monitor ? libudev().udev_monitor_get_fd(monitor.get()) : -1;
    }
    // Takes every waiting event; true when one of them adds, removes or changes a device.
    static bool drain(const Monitor& monitor) {
        const LibUdev& u = libudev();
        bool changed = false;
        while (udev_device* device = u.udev_monitor_receive_device(monitor.get())) {
            changed = changed || LinuxDiskSession::isDeviceChange(u.udev_device_get_action(device));
            u.udev_device_unref(device);
        }
        return changed;
    }

    void run(const std::function<void()>& onChange) {
        for (;;) {
            pollfd fds[4] = {{stopFd_.get(), POLLIN, 0},
                             {mountFd_.get(), POLLPRI, 0},
                             {fdOf(kernel_), POLLIN, 0},
                             {fdOf(daemon_), POLLIN, 0}};
            if (::poll(fds, 4, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[0].revents)
                return;
            bool changed = false;
            // The kernel flags the mount table with POLLPRI (and POLLERR) after every change.
            if (mountFd_ && (fds[1].revents & (POLLPRI | POLLERR)))
                changed = true;
            if (kernel_ && (fds[2].revents & POLLIN) && drain(kernel_))
                changed = true;
            if (daemon_ && (fds[3].revents & POLLIN) && drain(daemon_))
                changed = true;
            if (changed)
                onChange();
        }
    }

    UniqueFd mountFd_;
    Udev context_;
    Monitor kernel_, daemon_;
    UniqueFd stopFd_;
    Worker thread_; // joined before what it polls goes
};

} // namespace

std::unique_ptr<DiskWatch> LinuxDiskSession::watch(std::function<void()> onChange) const {
    UniqueFd mountFd(::open(paths_.mountInfo.c_str(), O_RDONLY | O_CLOEXEC));
    const LibUdev& u = libudev();
    Udev context(u.loaded ? u.udev_new() : nullptr, u.udev_unref);
    Monitor kernel(nullptr, u.udev_monitor_unref), daemon(nullptr, u.udev_monitor_unref);
    if (context) {
        kernel = blockMonitor(context.get(), "kernel");
        daemon = blockMonitor(context.get(), "udev");
    }
    UniqueFd stopFd(::eventfd(0, EFD_CLOEXEC));
    if ((!mountFd && !kernel && !daemon) || !stopFd)
        return nullptr;
    // No thread to be had: no live updates.
    return LinuxDiskWatch::start(std::move(mountFd), std::move(context), std::move(kernel),
                                 std::move(daemon), std::move(stopFd), std::move(onChange));
}

} // namespace quorvel
