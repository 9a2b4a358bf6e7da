#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// The small /proc reads that both the app and the root helper make, so both compute the same
// values (above all the start time, which identifies one run of a process).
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

// The "btime" line of <procRoot>/stat (whole seconds since 1970). Read once per proc root and
// cached; the boot time does not change while the system runs.
std::optional<uint64_t> bootTime(const std::string& procRoot = "/proc");

// Microseconds since 1970: btime × 1,000,000 + startTicks × 1,000,000 / clkTck.
uint64_t startTimeFromTicks(uint64_t bootTimeSeconds, uint64_t startTicks, long clkTck);

// The start time of the process in microseconds since 1970, or none when it is gone.
std::optional<uint64_t> startTime(int32_t pid, const std::string& procRoot = "/proc");

// The short name: /proc/<pid>/comm, else the Name line of status, else the stat name. Used as it
// stands (a leading "-" is kept); none when the process is gone.
std::optional<std::string> name(int32_t pid, const std::string& procRoot = "/proc");

// The effective user id (second value of the Uid line of /proc/<pid>/status).
std::optional<uint32_t> effectiveUid(int32_t pid, const std::string& procRoot = "/proc");

std::optional<int32_t> parentPid(int32_t pid, const std::string& procRoot = "/proc");

} // namespace ProcessFacts

} // namespace quorvel
