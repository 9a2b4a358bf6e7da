/*
 * Builds, inside one temporary folder, the files a LinuxDiskSession is pointed at: block-device
 * folders under sys/devices holding dev and removable files, links to them from sys/class/block
 * and sys/dev/block, udev property files, and a mountinfo table. disk, partition and stacked
 * record each device's folder in folders_ by name, so a partition or slave can only be added after
 * the disk it names, since folders_.at throws otherwise. paths() then hands a session these
 * locations together with a capacity lookup over the sizes set through size(), and session()
 * builds a LinuxDiskSession from them.
 */
#pragma once

// A fixture tree in a temporary folder: a sysfs tree, a udev database and a mount table, as a
// LinuxDiskSession reads them.

#include "Platform/LinuxDiskSession.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace quorvel::test {

class DiskFixture {
public:
    // Parent paths under sys/devices for a USB, a SATA and an MMC disk; passing one as
    // DiskOptions::parent nests the disk's block folder below that chain of folders.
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
    std::string udev() const { return dir_.path() + "/udev"; }
    std::string mountInfo() const { return dir_.path() + "/mountinfo"; }

    // A whole disk with its device number ("8:16").
    void disk(const std::string& name, const std::string& dev, const DiskOptions& options) {
        // A disk without a parent goes under devices/virtual/block; with sataPath, sdb lands at
        // sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sdb.
        const std::string where = options.parent.empty()
                                      ? sys() + "/devices/virtual/block/" + name
                                      : sys() + "/devices/" + options.parent + "/block/" + name;
        // Remembered so partition and stacked can find the folder by name; a second device with
        // the same name replaces the entry.
        folders_[name] = where;
        std::filesystem::create_directories(where);
        write(where + "/dev", dev + "\n");
        write(where + "/removable", options.removable ? "1\n" : "0\n");
        // Only a disk with a parent gets a device link, and the model is written through that
        // link, so the file lands in the parent folder, with trailing spaces kept.
        if (!options.parent.empty()) {
            std::filesystem::create_directories(sys() + "/devices/" + options.parent);
            std::filesystem::create_symlink(sys() + "/devices/" + options.parent,
                                            where + "/device");
            if (!options.model.empty())
                write(where + "/device/model", options.model + "   \n");
        }
        link(name, dev, where);
    }
    // The partition folder nests inside its disk's folder, as sdb/sdb1, and folders_.at throws
    // std::out_of_range if the disk was not added first.
    void partition(const std::string& disk, const std::string& name, const std::string& dev) {
        const std::string where = folders_.at(disk) + "/" + name;
        folders_[name] = where;
        std::filesystem::create_directories(where);
        write(where + "/dev", dev + "\n");
        // The partition file, set to 1, is what marks this folder as a partition rather than a
        // whole disk.
        write(where + "/partition", "1\n");
        link(name, dev, where);
    }
    // A device-mapper (or md) device on top of `slaves`.
    void stacked(const std::string& name, const std::string& dev,
                 const std::vector<std::string>& slaves, const std::string& dmName = "") {
        // Built as a virtual disk, with no parent and so no device link or model, then given a
        // slaves folder.
        disk(name, dev, {});
        std::filesystem::create_directories(folders_[name] + "/slaves");
        // Each slave link points at that device's own folder, so every slave must have been added
        // before.
        for (const auto& slave : slaves)
            std::filesystem::create_symlink(folders_.at(slave),
                                            folders_[name] + "/slaves/" + slave);
        // An empty dmName writes no dm/name file.
        if (!dmName.empty())
            write(folders_[name] + "/dm/name", dmName + "\n");
    }
    void udevData(const std::string& dev, const std::vector<std::string>& properties) {
        std::string text;
        // One E: line per property, stored as udev/b plus the device number, for example
        // udev/b8:17.
        for (const auto& property : properties)
            text += "E:" + property + "\n";
        write(udev() + "/b" + dev, text);
    }
    // One line per mount: "8:17 /media/STICK vfat /dev/sdb1".
    void mounts(const std::vector<std::string>& lines) {
        // Every table opens with a proc mount and an ext4 root at 254:1, whose id 27 is the parent
        // of each added line.
        std::string text = "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
                           "27 1 254:1 / / rw,relatime - ext4 /dev/vda1 rw\n";
        // Ids count up from 100 in the order of the lines given.
        int id = 100;
        for (const auto& line : lines) {
            std::istringstream words(line);
            std::string dev, point, type, source;
            // Split on whitespace, so none of the four fields may contain a space; "8:17
            // /media/STICK vfat /dev/sdb1" becomes "100 27 8:17 / /media/STICK rw,relatime
            // shared:1 - vfat /dev/sdb1 rw".
            words >> dev >> point >> type >> source;
            text += std::to_string(id++) + " 27 " + dev + " / " + point +
                    " rw,relatime shared:1 - " + type + " " + source + " rw\n";
        }
        write(mountInfo(), text);
    }

    LinuxDiskSession::Paths paths() const {
        LinuxDiskSession::Paths paths;
        paths.mountInfo = mountInfo();
        paths.sysfsRoot = sys();
        paths.udevDataDir = udev();
        paths.devRoot = dir_.path() + "/dev";
        paths.probe = nullptr;
        // sizes_ is copied into the lambda, so a size set after paths() is called does not reach
        // that session.
        auto sizes = sizes_;
        paths.totalCapacity = [sizes](const std::string& path) -> std::optional<int64_t> {
            auto it = sizes.find(path);
            // A mount path never given a size reports no capacity.
            return it == sizes.end() ? std::nullopt : std::optional(it->second);
        };
        return paths;
    }
    std::shared_ptr<LinuxDiskSession> session() const {
        return std::make_shared<LinuxDiskSession>(paths());
    }
    void size(const std::string& mountPath, int64_t bytes) { sizes_[mountPath] = bytes; }

private:
    static void write(const std::string& path, const std::string& text) {
        // Parent folders are created first so nested files such as dm/name and device/model can be
        // written.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
    }
    // Each device can be found both by name and by device number, with both links pointing at its
    // folder; create_symlink throws if either name is already taken.
    void link(const std::string& name, const std::string& dev, const std::string& where) {
        std::filesystem::create_directories(sys() + "/class/block");
        std::filesystem::create_directories(sys() + "/dev/block");
        std::filesystem::create_symlink(where, sys() + "/class/block/" + name);
        std::filesystem::create_symlink(where, sys() + "/dev/block/" + dev);
    }

    TempDir dir_;
    std::map<std::string, std::string> folders_;
    std::map<std::string, int64_t> sizes_;
};

} // namespace quorvel::test
