#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// One open file of a process, as lsof reports it.
struct OpenFile {
    std::string fd;
    std::optional<char> access; // 'r', 'w' or 'u'; absent when lsof gave none
    std::string type;
    std::string path;

    OpenFile() = default;
    OpenFile(std::string fd, std::optional<char> access, std::string type, std::string path)
        : fd(std::move(fd)), access(access), type(std::move(type)), path(std::move(path)) {}
    OpenFile(std::string fd, std::string type, std::string path)
        : OpenFile(std::move(fd), std::nullopt, std::move(type), std::move(path)) {}

    // Working directory, root directory or program file: the process sits on the drive.
    bool isPresenceOnly() const { return fd == "cwd" || fd == "rtd" || fd == "txt"; }
    // Open for writing, and a kind of file that keeps what is written: a pipe, a socket or a
    // device on the drive holds no data of the drive, so writing to it saves nothing there.
    bool isWrite() const;
    // A file mapped into the process's memory (a library, say), not opened through a descriptor.
    bool isMapped() const { return fd == "mem" || fd == "DEL"; }

    bool operator==(const OpenFile&) const = default;
};

// One process record of lsof field output.
struct LsofProcess {
    int32_t pid = 0;
    std::string command;
    std::optional<uint32_t> uid;
    std::optional<int32_t> ppid;
    std::vector<OpenFile> files;

    LsofProcess() = default;
    LsofProcess(int32_t pid, std::string command, std::optional<uint32_t> uid,
                std::optional<int32_t> ppid = std::nullopt, std::vector<OpenFile> files = {})
        : pid(pid), command(std::move(command)), uid(uid), ppid(ppid), files(std::move(files)) {}

    std::vector<OpenFile> writeFiles() const;
    std::vector<OpenFile> readFiles() const;
    std::optional<std::string> cwd() const;

    bool operator==(const LsofProcess&) const = default;
};

// Facts of a live process (or, for one already gone, what its lsof record told).
struct ProcessDetails {
    int32_t pid = 0;
    std::string name;
    std::optional<std::string> path;
    int32_t ppid = 0;
    uint32_t uid = 0;
    uint64_t startTime = 0; // seconds since 1970 * 1,000,000 + microseconds
    // The kernel's clock ticks from boot to the start: what tells one run of a pid from the next
    // (the start time above moves with the clock).
    uint64_t startTicks = 0;
    std::vector<std::string> childNames;
    std::vector<std::string> args;
    std::optional<std::string> appName;
    std::optional<std::string> bundleID;
    // Where descriptors 0, 1 and 2 lead, as /proc names them ("/dev/pts/3", "pipe:[812]", a
    // path; "" for a closed one); empty when they could not be read (another user's process).
    std::vector<std::string> standardStreams;

    const std::string& displayName() const { return appName ? *appName : name; }
    // Whether the standard streams were read and one of them is a terminal.
    bool hasTerminal() const;
    // Where standard output goes when that is a regular file or a pipe, which closing the process
    // can cut short: the file's path, or "pipe:[…]"; none otherwise (standard error is not looked
    // at).
    std::optional<std::string> outputCapture() const;

    bool operator==(const ProcessDetails&) const = default;
};

// A process that holds files open on a drive.
struct Holder {
    LsofProcess process;
    ProcessDetails details;
    bool namedByMacOSOnly = false; // known only because the system named it as the dissenter

    int32_t id() const { return process.pid; }

    bool operator==(const Holder&) const = default;
};

enum class HolderCategory { safe, ask, wait, block, self };
enum class HolderAction { hup, term, quit, wexelStop, wait, none, spotlightOff };

inline constexpr HolderCategory allHolderCategories[] = {
    HolderCategory::safe, HolderCategory::ask, HolderCategory::wait, HolderCategory::block,
    HolderCategory::self};

std::string_view rawText(HolderCategory c);
std::string_view rawText(HolderAction a);
// Case name as the command line prints it ("wexelStop"); equals the raw text for categories.
std::string_view caseName(HolderAction a);
std::optional<HolderCategory> holderCategoryFromRaw(std::string_view raw);
std::optional<HolderAction> holderActionFromRaw(std::string_view raw);

// A classified holder; made only by the classifier.
struct Assessment {
    Holder holder;
    std::string rowID;
    HolderCategory category = HolderCategory::ask;
    std::string title;
    std::string sentence;
    HolderAction action = HolderAction::none;
    bool isOwnedByUser = false;
    bool helperMayEnd = false;

    int32_t id() const { return holder.process.pid; }
    bool isClosable() const;

    bool operator==(const Assessment&) const = default;
};

} // namespace quorvel

template <> struct std::hash<quorvel::OpenFile> {
    size_t operator()(const quorvel::OpenFile& f) const noexcept;
};
