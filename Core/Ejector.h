#pragma once

#include "Core/Drive.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorvel {

class DiskControl;
class DiskSession;

// The answer of one eject. `ejected` and `notMounted` both count as success.
class EjectResult {
public:
    enum class Case { busy, failed, ejected, notMounted };

    struct Busy {
        std::optional<int32_t> dissenter;         // the refusing process, when the tool named it
        std::optional<std::string> dissenterPath; // its path, when the tool named it
        bool operator==(const Busy&) const = default;
    };
    struct Failed {
        std::string message; // shown to the user
        bool operator==(const Failed&) const = default;
    };
    struct Ejected {
        bool operator==(const Ejected&) const = default;
    };
    struct NotMounted {
        bool operator==(const NotMounted&) const = default;
    };
    using Value = std::variant<Busy, Failed, Ejected, NotMounted>;

    static EjectResult busy(std::optional<int32_t> dissenter = std::nullopt,
                            std::optional<std::string> dissenterPath = std::nullopt) {
        return EjectResult(Busy{dissenter, std::move(dissenterPath)});
    }
    static EjectResult failed(std::string message) {
        return EjectResult(Failed{std::move(message)});
    }
    static EjectResult ejected() { return EjectResult(Ejected{}); }
    static EjectResult notMounted() { return EjectResult(NotMounted{}); }

    Case kind() const { return static_cast<Case>(value_.index()); }
    bool isBusy() const { return kind() == Case::busy; }
    bool isSuccess() const { return kind() == Case::ejected || kind() == Case::notMounted; }
    // The payload of the case, or nullptr for another case.
    const Busy* asBusy() const { return std::get_if<Busy>(&value_); }
    const Failed* asFailed() const { return std::get_if<Failed>(&value_); }
    const Value& value() const { return value_; }

    // "busy", "failed", "ejected", "notMounted".
    static const char* caseName(Case c);
    const char* caseName() const { return caseName(kind()); }
    // The case name with its payload in parentheses, labelled values as "label: value":
    // "busy(dissenter: 512, dissenterPath: /usr/bin/x)", "busy", "failed(message)", "ejected".
    std::string description() const;

    bool operator==(const EjectResult&) const = default;

private:
    explicit EjectResult(Value value) : value_(std::move(value)) {}
    Value value_;
};

// Takes a drive off the machine. Blocking; may be called from several threads at once.
class Ejecting {
public:
    virtual ~Ejecting() = default;
    virtual EjectResult eject(const Drive& drive, bool force) = 0;
};

// Ejects through the kernel (unmount every whole disk of the drive, then the physical disk) and
// falls back to udisks when the kernel refuses.
class Ejector final : public Ejecting {
public:
    static constexpr const char* defaultUdisksctlPath = "/usr/bin/udisksctl";
    static constexpr double toolTimeout = 30.0;
    // The failure for a disk that carries the root file system, active swap or a mount outside
    // the removable roots: nothing of it is unmounted.
    static constexpr const char* notExternalDrive = "That isn't an external drive.";
    static constexpr const char* notADrive = "That isn't a mounted drive.";
    // The failure for a drive (or a disk carrying one) that the desktop mounted for another user.
    static constexpr const char* anotherUsersDrive = "That drive was mounted for another user.";

    // The real system: a Linux disk session and disk control with their default roots.
    Ejector();
    // `session` absent: the disks cannot be seen, and every eject answers notMounted.
    // `pathExists` (tests) stands in for the file system's answer whether a mount path exists.
    using PathExists = std::function<bool(const std::string&)>;
    Ejector(std::shared_ptr<const DiskSession> session, std::shared_ptr<DiskControl> control,
            std::string udisksctlPath = defaultUdisksctlPath, PathExists pathExists = {});
    ~Ejector() override;

    EjectResult eject(const Drive& drive, bool force) override;

    // The kernel name of the drive's physical disk (its mount paths compared as paths): through its
    // first still-mounted volume, else
    // through its id when that is a whole-disk name still attached (with a medium) and none of
    // the drive's mount paths is mounted from it any more. Absent without a session.
    std::optional<std::string> physicalDisk(const Drive& drive) const;

    // The pid and optional path of "dissented by PID <n> (<path>)" in a tool's text.
    struct Dissenter {
        int32_t pid = 0;
        std::optional<std::string> path;
        bool operator==(const Dissenter&) const = default;
    };
    static std::optional<Dissenter> parseDissenter(const std::string& text);

    // EPERM and EBUSY in the kernel encoding (0xC001, 0xC010), and busy and not-permitted of the
    // disk service (0xF8DA0002, 0xF8DA0008).
    static bool isBusyStatus(int32_t status);
    // Whole-disk kernel names: sdX, vdX, xvdX, hdX, srN, loopN, nvmeNnM, mmcblkN.
    static bool isWholeDiskName(const std::string& name);

private:
    // No swap on it and every mount of it below a removable root.
    bool isExternalDisk(const std::string& physical) const;

    std::shared_ptr<const DiskSession> session_;
    std::shared_ptr<DiskControl> control_;
    std::string udisksctl_;
    PathExists pathExists_;
};

} // namespace quorvel
