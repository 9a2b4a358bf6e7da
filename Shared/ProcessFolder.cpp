/*
 * Builds ProcessFolder in three forms that differ only in base descriptor and path prefix: open
 * keeps an O_PATH descriptor of the folder with an empty prefix, within uses a caller's /proc
 * descriptor with "<pid>/", and named uses AT_FDCWD with the full path. Every read goes through
 * `at`, which joins prefix and name, so read, readRecord, link, stat and openIn behave alike for
 * all three. ProcessList opens the proc root once and turns its entry names into pids.
 */
#include "Shared/ProcessFolder.h"

#include "Shared/Text.h"

#include <fcntl.h>

namespace quorvel {

std::optional<ProcessFolder> ProcessFolder::open(const std::string& procRoot, int32_t pid) {
    if (pid < 0)
        return std::nullopt;
    // O_PATH yields a descriptor that serves only as the base of later *at calls.
    UniqueFd fd(
        ::open((procRoot + "/" + std::to_string(pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return std::nullopt; // gone (or not a process)
    // The number is taken before the descriptor is moved into the object, which then owns it.
    const int base = fd.get();
    return ProcessFolder(std::move(fd), base, pid, {});
}

ProcessFolder ProcessFolder::within(int procDir, int32_t pid) {
    return ProcessFolder(UniqueFd(), procDir, pid, std::to_string(pid) + "/");
}

ProcessFolder ProcessFolder::named(const std::string& procRoot, int32_t pid) {
    // The prefix ends in "/", so a name is appended directly: pid 42 under "/proc" reads
    // "/proc/42/stat".
    return ProcessFolder(UniqueFd(), AT_FDCWD, pid, procRoot + "/" + std::to_string(pid) + "/");
}

std::optional<std::string> ProcessFolder::read(const char* name) const {
    return at(name, [](int dir, const char* n) { return readProcessFile(dir, n); });
}

std::optional<std::string> ProcessFolder::readRecord(const char* name) const {
    return at(name, [](int dir, const char* n) { return readProcessRecord(dir, n); });
}

LinkTarget ProcessFolder::link(const char* name) const {
    return at(name, [](int dir, const char* n) { return readLinkAt(dir, n); });
}

bool ProcessFolder::stat(const char* name, struct statx& out, int flags) const {
    return at(name, [&](int dir, const char* n) { return statAt(dir, n, out, flags); });
}

int ProcessFolder::openIn(const char* folder) const {
    // The caller owns the returned descriptor; -1 when the subfolder cannot be opened.
    return at(folder, [](int dir, const char* n) {
        return ::openat(dir, n, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    });
}

ProcessList::ProcessList(const std::string& procRoot)
    : fd_(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

std::optional<int32_t> ProcessList::pidOf(const char* entry) {
    // Entries whose names do not parse as a number, and zero or negative numbers, are not
    // processes.
    const auto pid = parseWhole<int32_t>(entry);
    if (!pid || *pid <= 0)
        return std::nullopt;
    return pid;
}

} // namespace quorvel
