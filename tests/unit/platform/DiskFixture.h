#pragma once

// A fixture tree in a temporary folder: a sysfs tree, udev's records and a mount table, as a
// LinuxDiskSession reads them. udevd runs and its records are current unless a test says
// otherwise.

#include "Platform/LinuxDiskSession.h"
#include "Shared/UniqueFd.h"
#include "tests/support/TestSupport.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace quorvel::test {

class DiskFixture {
public:
    static constexpr const char* usbPath =
        "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";
    static constexpr const char* sataPath =
        "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
    static constexpr const char* mmcPath = "pci0000:00/0000:00:1e.6/mmc_host/mmc0/mmc0:0001";

    struct DiskOptions {
        std::string parent; // device path below sys/devices; empty: a virtual device
        bool removable = false;
        std::string model; // device/model; empty: none
    };

    std::string sys() const { return dir_.path() + "/sys"; }
    std::string mountInfo() const { return dir_.path() + "/mountinfo"; }
    std::string unixSockets() const { return dir_.path() + "/unix"; }
    std::string udevControl() const { return dir_.path() + "/udev-control"; }

    // udevd's control socket file is there; whether a udevd listens on it is udevdRunning's.
    DiskFixture() {
        const UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, udevControl().c_str(), sizeof address.sun_path - 1);
        (void)!::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        udevdRunning(true);
    }

    // A whole disk with its device number ("8:16").
    void disk(const std::string& name, const std::string& dev, const DiskOptions& options) {
        const std::string where = options.parent.empty()
                                      ? sys() + "/devices/virtual/block/" + name
                                      : sys() + "/devices/" + options.parent + "/block/" + name;
        folders_[name] = where;
        std::filesystem::create_directories(where);
        write(where + "/dev", dev + "\n");
        write(where + "/removable", options.removable ? "1\n" : "0\n");
        diskSeqs_[name] = nextDiskSeq_++;
        write(where + "/diskseq", std::to_string(diskSeqs_[name]) + "\n");
        if (!options.parent.empty()) {
            std::filesystem::create_directories(sys() + "/devices/" + options.parent);
            std::filesystem::create_symlink(sys() + "/devices/" + options.parent,
                                            where + "/device");
            if (!options.model.empty())
                write(where + "/device/model", options.model + "   \n");
        }
        link(name, dev, where);
    }
    void partition(const std::string& disk, const std::string& name, const std::string& dev) {
        const std::string where = folders_.at(disk) + "/" + name;
        folders_[name] = where;
        std::filesystem::create_directories(where);
        write(where + "/dev", dev + "\n");
        write(where + "/partition", "1\n");
        link(name, dev, where);
    }
    // A device-mapper (or md) device on top of `slaves`.
    void stacked(const std::string& name, const std::string& dev,
                 const std::vector<std::string>& slaves, const std::string& dmName = "") {
        disk(name, dev, {});
        std::filesystem::create_directories(folders_[name] + "/slaves");
        for (const auto& slave : slaves)
            std::filesystem::create_symlink(folders_.at(slave),
                                            folders_[name] + "/slaves/" + slave);
        if (!dmName.empty())
            write(folders_[name] + "/dm/name", dmName + "\n");
    }
    // udev's record of a device ("KEY=value" properties). For a whole disk it names the disk's
    // sequence number, or `diskSeq` when given (a record of an earlier disk).
    void udevData(const std::string& name, const std::vector<std::string>& properties,
                  std::optional<uint64_t> diskSeq = std::nullopt) {
        LinuxDiskSession::UdevRecord record;
        for (const auto& property : properties) {
            const auto equals = property.find('=');
            record.properties[property.substr(0, equals)] = property.substr(equals + 1);
        }
        record.diskSeq = diskSeq;
        records_[name] = record;
    }
    // Whether a udevd listens on its control socket (the socket file is there either way).
    void udevdRunning(bool running) {
        write(unixSockets(),
              std::string("Num       RefCount Protocol Flags    Type St Inode Path\n") +
                  "0000000000000000: 00000002 00000000 00010000 0001 01 2101 /run/user/0/bus\n" +
                  (running ? "0000000000000000: 00000002 00000000 00010000 0005 01 2102 " +
                                 udevControl() + "\n"
                           : ""));
    }
    // A mounted btrfs and the devices it is made of, as btrfs lists them in sysfs.
    void btrfs(const std::string& fsid, const std::vector<std::string>& members) {
        for (const auto& member : members)
            write(sys() + "/fs/btrfs/" + fsid + "/devices/" + member, "");
    }
    // One line per mount: "8:17 /media/STICK vfat /dev/sdb1", optionally followed by the folder
    // of the file system mounted there ("/" when not given).
    void mounts(const std::vector<std::string>& lines) {
        std::string text = "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
                           "27 1 254:1 / / rw,relatime - ext4 /dev/vda1 rw\n";
        int id = 100;
        for (const auto& line : lines) {
            std::istringstream words(line);
            std::string dev, point, type, source, root = "/";
            words >> dev >> point >> type >> source >> root;
            text += std::to_string(id++) + " 27 " + dev + " " + root + " " + point +
                    " rw,relatime shared:1 - " + type + " " + source + " rw\n";
        }
        write(mountInfo(), text);
    }

    LinuxDiskSession::Paths paths() const {
        LinuxDiskSession::Paths paths;
        paths.mountInfo = mountInfo();
        paths.sysfsRoot = sys();
        paths.unixSockets = unixSockets();
        paths.udevControl = udevControl();
        // udev has a record of every disk it saw, current unless a test gave another number.
        auto records = records_;
        auto diskSeqs = diskSeqs_;
        paths.udevRecord =
            [records,
             diskSeqs](const std::string& name) -> std::optional<LinuxDiskSession::UdevRecord> {
            const auto seq = diskSeqs.find(name);
            auto it = records.find(name);
            if (it == records.end() && seq == diskSeqs.end())
                return std::nullopt;
            auto record = it == records.end() ? LinuxDiskSession::UdevRecord{} : it->second;
            if (!record.diskSeq && seq != diskSeqs.end())
                record.diskSeq = seq->second;
            return record;
        };
        paths.devRoot = dir_.path() + "/dev";
        paths.probe = nullptr;
        paths.user = user_;
        auto sizes = sizes_;
        paths.totalCapacity = [sizes](const std::string& path) -> std::optional<int64_t> {
            auto it = sizes.find(path);
            return it == sizes.end() ? std::nullopt : std::optional(it->second);
        };
        return paths;
    }
    std::shared_ptr<LinuxDiskSession> session() const {
        return std::make_shared<LinuxDiskSession>(paths());
    }
    void size(const std::string& mountPath, int64_t bytes) { sizes_[mountPath] = bytes; }
    // Whose drives the session lists; root unless a test says otherwise.
    void user(RemovableMount::User who) { user_ = std::move(who); }

private:
    static void write(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
    }
    void link(const std::string& name, const std::string& dev, const std::string& where) {
        std::filesystem::create_directories(sys() + "/class/block");
        std::filesystem::create_directories(sys() + "/dev/block");
        std::filesystem::create_symlink(where, sys() + "/class/block/" + name);
        std::filesystem::create_symlink(where, sys() + "/dev/block/" + dev);
    }

    TempDir dir_;
    std::map<std::string, std::string> folders_;
    std::map<std::string, LinuxDiskSession::UdevRecord> records_;
    std::map<std::string, uint64_t> diskSeqs_;
    uint64_t nextDiskSeq_ = 40;
    RemovableMount::User user_{0, "root"};
    std::map<std::string, int64_t> sizes_;
};

} // namespace quorvel::test
