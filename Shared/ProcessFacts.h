#pragma once

#include "Shared/UniqueFd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace quorvel {

class ProcessFolder;

// The small /proc reads that both the app and the root helper make, so both compute the same
// values (above all the start time, which identifies one run of a process). Each reads through a
// ProcessFolder: one named by <procRoot>/<pid> for a single fact, or one a caller opened to read
// several.
namespace ProcessFacts {

// The fields of /proc/<pid>/stat that are used. The name in parentheses may itself hold ")" and
// blanks, so the rest is parsed after the last ")".
struct Stat {
    std::string comm; // as the kernel gives it, leading "-" kept
    char state = '?';
    int32_t ppid = 0;
    uint64_t startTicks = 0; // field 22: clock ticks after boot
    uint32_t threads = 0;    // field 20; 0 when the kernel gave no usable number
};

std::optional<Stat> parseStat(const std::string& text);
std::optional<Stat> readStat(int32_t pid, const std::string& procRoot = "/proc");
std::optional<Stat> readStat(const ProcessFolder& process);

// The "btime" line of <procRoot>/stat (whole seconds since 1970). Read once per proc root and
// cached; the boot time does not change while the system runs.
std::optional<uint64_t> bootTime(const std::string& procRoot = "/proc");

// Microseconds since 1970: btime × 1,000,000 + startTicks × 1,000,000 / clkTck.
uint64_t startTimeFromTicks(uint64_t bootTimeSeconds, uint64_t startTicks, long clkTck);

// The start time of the process in microseconds since 1970, or none when it is gone. For showing
// and for the wire only: the boot time it is built from moves when the clock is set, so two
// readings of one run are compared by their start ticks.
std::optional<uint64_t> startTime(int32_t pid, const std::string& procRoot = "/proc");

// Field 22 of the stat file: the kernel's clock ticks from boot to the process's start. No clock
// setting changes it, so it tells one run of a pid from the next.
std::optional<uint64_t> startTicks(int32_t pid, const std::string& procRoot = "/proc");

// The short name: /proc/<pid>/comm, else the Name line of status, else the stat name. Used as it
// stands (a leading "-" is kept); none when the process is gone.
std::optional<std::string> name(int32_t pid, const std::string& procRoot = "/proc");
std::optional<std::string> name(const ProcessFolder& process);

// The effective user id (second value of the Uid line of /proc/<pid>/status).
std::optional<uint32_t> effectiveUid(int32_t pid, const std::string& procRoot = "/proc");
std::optional<uint32_t> effectiveUid(const ProcessFolder& process);
std::optional<uint32_t> parseEffectiveUid(const std::string& statusText);

std::optional<int32_t> parentPid(int32_t pid, const std::string& procRoot = "/proc");

// The process at the other end of a connected Unix socket, as the kernel recorded it when the
// connection was made (SO_PEERCRED). The pid is 0 for a peer in a pid namespace this one cannot
// see.
struct SocketPeer {
    int32_t pid = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
};
std::optional<SocketPeer> socketPeer(int socketFd);

} // namespace ProcessFacts

// A handle on one run of a process (a pidfd). A pid is given to another process once its run has
// ended; the handle goes on naming the run it was taken of, so whatever is checked after it is
// taken, and the signal sent through it, reach that run or nothing.
class ProcessHandle {
public:
    // None when no process has that number now (or the kernel gives no handles).
    static std::optional<ProcessHandle> open(int32_t pid);
    ProcessHandle(ProcessHandle&& other) noexcept = default;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept = default;

    int32_t pid() const { return pid_; }
    // The run goes on: false once it has ended, also while it waits to be reaped.
    bool isRunning() const;
    // Sends the signal: the errno of a refusal (ESRCH once the run has ended).
    std::error_code signal(int32_t signal) const;

private:
    ProcessHandle(int fd, int32_t pid) : fd_(fd), pid_(pid) {}
    UniqueFd fd_;
    int32_t pid_ = 0;
};

} // namespace quorvel
