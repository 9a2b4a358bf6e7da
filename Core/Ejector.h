#pragma once

#include "Core/Drive.h"
#include "Platform/DiskControl.h"
#include "Shared/RemovableMount.h"
#include "Shared/Result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel {

class DiskControl;
class DiskSession;
class Udisks;

// The answer of one eject. `ejected` and `notMounted` both count as success. `ejected` means the
// kernel confirmed that nothing can reach the disk any more.
class EjectResult {
public:
    enum class Case { busy, failed, ejected, notMounted };

    struct Busy {
        std::optional<int32_t> dissenter;         // the refusing process, when the system names it
        std::optional<std::string> dissenterPath; // its path, when the system names it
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

    // What keeps the disk within reach when it could not be ejected, each as a plain phrase
    // ("a swap file on it is in use (/media/Stick/swap)"); empty when nothing was named.
    std::vector<std::string> holds;
    // Where the eject stopped after it had unmounted something: the mount points it unmounted and
    // those still mounted. Both empty otherwise.
    std::vector<std::string> unmounted;
    std::vector<std::string> stillMounted;
    // Something was unmounted, and the disk is still attached.
    bool stillAttached = false;

    // The holds and the part-way state as sentences, one a line, for the user to read after the
    // outcome.
    std::vector<std::string> notes() const;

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
    // The same eject where nobody asked for this very drive (Eject All, the hot key): the system
    // must not ask for a password.
    virtual EjectResult ejectUnattended(const Drive& drive) { return eject(drive, false); }
};

// Ejects through the kernel (unmount every whole disk of the drive, then detach or remove the
// physical disk) and through udisks where the kernel does not let this user do it.
class Ejector final : public Ejecting {
public:
    // The failure for a disk that carries the root file system, active swap or a mount outside
    // the removable roots: nothing of it is unmounted.
    static constexpr const char* notExternalDrive = "That isn't an external drive.";
    static constexpr const char* notADrive = "That isn't a mounted drive.";
    // The failures for a drive the desktop mounted for another user, and for a drive whose disk
    // carries one: nothing of either is unmounted.
    // `driveName` comes with its names quoted.
    static std::string anotherUsersDrive(const std::string& driveName);
    static std::string diskOfAnotherUser(const std::string& driveName);

    // Whether the system may ask the user for a password to allow an eject: only where the user
    // asked for this one drive.
    enum class Prompt { never, allowed };
    using PathExists = std::function<bool(const std::string&)>;
    struct Options {
        Prompt prompt = Prompt::never;
        // How long a forced eject waits for the kernel to let go of the disk before it names
        // what still holds it.
        double detachWait = 2.0;
        // Tests: stands in for the file system's answer whether a mount path exists.
        PathExists pathExists;
    };

    // The real system: a Linux disk session, disk control and udisks on the system bus.
    Ejector();
    explicit Ejector(Prompt prompt);
    // `session` absent: the disks cannot be seen, and every eject answers notMounted.
    Ejector(std::shared_ptr<const DiskSession> session, std::shared_ptr<DiskControl> control,
            std::shared_ptr<Udisks> udisks);
    Ejector(std::shared_ptr<const DiskSession> session, std::shared_ptr<DiskControl> control,
            std::shared_ptr<Udisks> udisks, Options options);
    ~Ejector() override;

    EjectResult eject(const Drive& drive, bool force) override;
    EjectResult ejectUnattended(const Drive& drive) override;

    // The kernel name of the drive's physical disk (its mount paths compared as paths): through its
    // first still-mounted volume, else
    // through its id when that is a whole-disk name still attached (with a medium) and none of
    // the drive's mount paths is mounted from it any more. Absent without a session.
    std::optional<std::string> physicalDisk(const Drive& drive) const;

    // Whole-disk kernel names: sdX, vdX, xvdX, hdX, srN, loopN, nvmeNnM, mmcblkN.
    static bool isWholeDiskName(const std::string& name);

    // What an answer of udisks means for the drive named `driveName` (its names quoted); absent
    // when udisks did it.
    // Busy is busy; a refusal of the system, udisks missing or any other error is a failure that
    // says why.
    enum class Request { unmount, powerOff, ejectMedium, deleteLoop };
    static std::optional<EjectResult> resultOf(const Result<>& reply, Request request,
                                               const std::string& driveName);

private:
    // What one eject works from: the disk, its name for the user, the whole disks to unmount
    // (the physical disk last), and the one look at what reaches it, taken before anything is
    // done.
    struct Plan {
        std::string physical;
        std::string name;
        std::vector<std::string> targets{};
        DiskLook look{};
    };
    // Names of what holds a disk now, by a fresh look; `process`: the first process among them.
    struct Holders {
        std::vector<std::string> phrases;
        std::optional<int32_t> process;
    };

    EjectResult run(const Drive& drive, bool force, bool mayPrompt);
    // The refusal for a drive whose paths name something other than an external drive of this
    // user's (`listed`: the mounted volume paths).
    static std::optional<EjectResult> refusePaths(const Drive& drive, const DiskSession& now,
                                                  const std::vector<std::string>& listed);
    static Plan planFor(const Drive& drive, const std::string& physical, const DiskSession& now,
                        const std::vector<std::string>& listed);
    std::optional<std::string> physicalDisk(const Drive& drive, const DiskSession& session) const;
    // Every mount of the disk is below a removable root or one of its holds (`elsewhere`: a file
    // system of it that is also mounted outside the roots).
    static bool isExternalDisk(const std::vector<std::string>& mounts,
                               const std::vector<std::string>& elsewhere);
    // From the look alone, whether the eject may go on: the refusal when it may not. Nothing is
    // touched.
    std::optional<EjectResult> decide(const Drive& drive, const Plan& plan,
                                      const RemovableMount::User& user, bool force);
    // Flush, unmount, release and confirm, in that order.
    EjectResult act(const Drive& drive, const Plan& plan, bool force, bool mayPrompt);
    // The flush, and for a forced eject the file systems' ids and the switch to read-only: the
    // answer when the eject stops there.
    std::optional<EjectResult> prepare(const Plan& plan, bool force,
                                       std::vector<uint64_t>& fileSystems);
    // The unmount of every target, through udisks where the kernel refuses this user: the answer
    // when the eject stops there.
    std::optional<EjectResult> unmount(const Plan& plan, bool force, bool mayPrompt);
    // The disk let go of by its kind, through udisks where the kernel refuses: the answer when
    // the eject stops there.
    std::optional<EjectResult> release(const Plan& plan, DiskKind kind, bool mayPrompt);
    Holders holdersNow(const std::string& physical) const;
    // An answer after the unmounts began: which mounts went and which stay, whether the disk is
    // still attached, and, when it is busy or `held`, what holds it now.
    EjectResult partway(const Plan& plan, EjectResult result, bool held = false) const;
    // After the release: ejected once the kernel confirms the disk is gone (a card in a built-in
    // reader: once nothing holds its devices), else an answer that names what still holds it.
    EjectResult confirm(const Plan& plan, bool cardReader, bool force,
                        const std::vector<uint64_t>& fileSystems, const Drive& drive) const;

    std::shared_ptr<const DiskSession> session_;
    std::shared_ptr<DiskControl> control_;
    std::shared_ptr<Udisks> udisks_;
    Options options_;
};

} // namespace quorvel
