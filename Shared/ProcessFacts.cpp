/*
 * Reads small /proc records through ProcessFolder and parses them: the stat line for state,
 * parent, thread count and start ticks; comm, then status, then stat for the name; status for the
 * effective uid. The start time in microseconds combines a process's start ticks with the boot
 * time from the system-wide stat file, which is cached per proc root behind a mutex. A pid given
 * as a number becomes a path-named folder, and a negative pid yields none. It also reads a Unix
 * socket peer's credentials and implements ProcessHandle with pidfd_open, poll and
 * pidfd_send_signal.
 */
#include "Shared/ProcessFacts.h"

#include "Shared/ProcessFolder.h"
#include "Shared/Result.h"
#include "Shared/Text.h"
#include "Shared/Utf8.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string_view>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quorvel::ProcessFacts {

namespace {

// Empty pieces are dropped, so " 1  2\n" gives "1" and "2"; the views point into `text`, which
// must outlive them.
std::vector<std::string_view> splitBlanks(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
            ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n')
            ++i;
        if (i > start)
            parts.push_back(text.substr(start, i - start));
    }
    return parts;
}

// The value of a "Key:\tvalue" line of a status file.
std::optional<std::string> statusField(const std::string& status, std::string_view key) {
    // The first matching line wins; blanks before the value are skipped, and trailing ones are
    // kept.
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        // The key must be followed directly by ':', so "Uid" does not match a "Uids:" line.
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
            line[key.size()] == ':') {
            size_t start = key.size() + 1;
            while (start < line.size() && (line[start] == ' ' || line[start] == '\t'))
                ++start;
            return line.substr(start);
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<Stat> parseStat(const std::string& text) {
    // The first '(' and the last ')' bound the name, so "12 (a) b) S 1 ..." gives the name "a) b".
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    Stat stat;
    stat.comm = text.substr(open + 1, close - open - 1);
    // After the name: field 3 (state) onwards; field 22 (starttime) is index 19 here.
    auto fields = splitBlanks(std::string_view(text).substr(close + 1));
    // Index 0 is field 3 (state) and must be one character; reaching starttime at index 19 needs
    // at least 20 fields.
    if (fields.size() < 20 || fields[0].size() != 1)
        return std::nullopt;
    stat.state = fields[0][0];
    auto ppid = parseWhole<int32_t>(fields[1]);
    auto ticks = parseWhole<uint64_t>(fields[19]);
    if (!ppid || !ticks)
        return std::nullopt;
    stat.ppid = *ppid;
    stat.startTicks = *ticks;
    // A bad thread count does not fail the parse, unlike the parent and the start ticks.
    stat.threads = parseWhole<uint32_t>(fields[17]).value_or(0);
    return stat;
}

std::optional<Stat> readStat(int32_t pid, const std::string& procRoot) {
    if (pid < 0)
        return std::nullopt;
    return readStat(ProcessFolder::named(procRoot, pid));
}

std::optional<Stat> readStat(const ProcessFolder& process) {
    const auto text = process.readRecord("stat");
    if (!text)
        return std::nullopt;
    return parseStat(*text);
}

std::optional<uint64_t> bootTime(const std::string& procRoot) {
    // Only successes are cached, so after a failed read a later call tries again.
    static std::mutex mutex;
    static std::map<std::string, uint64_t> cache;
    std::lock_guard lock(mutex);
    if (auto it = cache.find(procRoot); it != cache.end())
        return it->second;
    auto text = readFile(procRoot + "/stat");
    if (!text)
        return std::nullopt;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        // rfind at position 0 is a starts-with test; substr(6) skips "btime ".
        if (line.rfind("btime ", 0) == 0) {
            auto value = parseWhole<uint64_t>(std::string_view(line).substr(6));
            if (!value)
                return std::nullopt;
            cache[procRoot] = *value;
            return *value;
        }
    }
    return std::nullopt;
}

uint64_t startTimeFromTicks(uint64_t bootTimeSeconds, uint64_t startTicks, long clkTck) {
    // sysconf returns -1 on failure; in that case, and for zero, 100 ticks per second is used.
    if (clkTck <= 0)
        clkTck = 100;
    const auto ticksPerSecond = static_cast<uint64_t>(clkTck);
    // Whole seconds and the remainder apart, so the product cannot overflow.
    uint64_t seconds = startTicks / ticksPerSecond;
    uint64_t rest = startTicks % ticksPerSecond;
    // For example, boot 1000 s, 250 ticks and 100 ticks a second give 2 s and 50 ticks: 1002 *
    // 1,000,000 + 50 * 1,000,000 / 100 = 1,002,500,000.
    return (bootTimeSeconds + seconds) * 1'000'000 + rest * 1'000'000 / ticksPerSecond;
}

std::optional<uint64_t> startTime(int32_t pid, const std::string& procRoot) {
    auto stat = readStat(pid, procRoot);
    auto boot = bootTime(procRoot);
    if (!stat || !boot)
        return std::nullopt;
    return startTimeFromTicks(*boot, stat->startTicks, sysconf(_SC_CLK_TCK));
}

std::optional<uint64_t> startTicks(int32_t pid, const std::string& procRoot) {
    if (auto stat = readStat(pid, procRoot))
        return stat->startTicks;
    return std::nullopt;
}

std::optional<std::string> name(int32_t pid, const std::string& procRoot) {
    if (pid < 0)
        return std::nullopt;
    return name(ProcessFolder::named(procRoot, pid));
}

std::optional<std::string> name(const ProcessFolder& process) {
    // An empty comm falls through to the next source; otherwise its trailing line feed is dropped.
    if (auto comm = process.readRecord("comm"); comm && !comm->empty()) {
        if (comm->back() == '\n')
            comm->pop_back();
        return repairUtf8(*comm);
    }
    // Status, then stat, are tried only when the earlier read failed or comm was empty.
    if (auto status = process.readRecord("status"))
        if (auto value = statusField(*status, "Name"))
            return repairUtf8(*value);
    if (auto stat = readStat(process))
        return repairUtf8(stat->comm);
    return std::nullopt;
}

std::optional<uint32_t> effectiveUid(int32_t pid, const std::string& procRoot) {
    if (pid < 0)
        return std::nullopt;
    return effectiveUid(ProcessFolder::named(procRoot, pid));
}

std::optional<uint32_t> effectiveUid(const ProcessFolder& process) {
    const auto status = process.readRecord("status");
    return status ? parseEffectiveUid(*status) : std::nullopt;
}

std::optional<uint32_t> parseEffectiveUid(const std::string& statusText) {
    auto uids = statusField(statusText, "Uid");
    if (!uids)
        return std::nullopt;
    // The Uid line holds several ids; fewer than two leaves no effective one.
    auto parts = splitBlanks(*uids);
    if (parts.size() < 2)
        return std::nullopt;
    return parseWhole<uint32_t>(parts[1]);
}

std::optional<int32_t> parentPid(int32_t pid, const std::string& procRoot) {
    if (auto stat = readStat(pid, procRoot))
        return stat->ppid;
    return std::nullopt;
}

std::optional<SocketPeer> socketPeer(int socketFd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // A reply of another size is treated like a failure.
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials)
        return std::nullopt;
    return SocketPeer{credentials.pid, credentials.uid, credentials.gid};
}

} // namespace quorvel::ProcessFacts

namespace quorvel {

std::optional<ProcessHandle> ProcessHandle::open(int32_t pid) {
    // Zero and negative pids are refused before any system call.
    if (pid <= 0)
        return std::nullopt;
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
    if (fd < 0)
        return std::nullopt;
    // pidfd_open gives close-on-exec descriptors already.
    return ProcessHandle(static_cast<int>(fd), pid);
}

bool ProcessHandle::isRunning() const {
    if (!fd_)
        return false;
    // A pidfd reads as ready once its process has ended.
    pollfd p{fd_.get(), POLLIN, 0};
    // A zero timeout makes this a check without waiting: 0 ready means running, EINTR retries, and
    // readiness or any other error reads as ended.
    for (;;) {
        const int n = ::poll(&p, 1, 0);
        if (n == 0)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

std::error_code ProcessHandle::signal(int32_t signal) const {
    // A handle without a descriptor answers as if the run had ended.
    if (!fd_)
        return systemError(ESRCH);
    // No siginfo and no flags: the signal is sent as by kill, to the run the pidfd names.
    if (::syscall(SYS_pidfd_send_signal, fd_.get(), signal, nullptr, 0u) == 0)
        return {};
    return lastSystemError();
}

} // namespace quorvel
