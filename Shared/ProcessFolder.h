#pragma once

#include "Shared/FileSystem.h"
#include "Shared/UniqueFd.h"

#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace quorvel {

// Calls `each` with the name of every entry of the open folder `dir` but "." and "..", until it
// answers false. Straight getdents64 calls: a walk of /proc opens a folder per process, and the
// directory stream would add a stat of each. /proc fills a call's buffer as far as its entries go,
// and its entries are short, so a call that leaves much of the buffer unused read the last of them
// (`procFolder`): one call less for each folder.
template <class Each> void forEachEntry(int dir, Each&& each, bool procFolder = false) {
    if (dir < 0)
        return;
    alignas(8) char buffer[16384];
    for (;;) {
        const ssize_t size = ::getdents64(dir, buffer, sizeof buffer);
        if (size <= 0)
            return;
        for (ssize_t at = 0; at < size;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            if (!each(entry->d_name))
                return;
        }
        if (procFolder && size < static_cast<ssize_t>(sizeof buffer) - 1024)
            return;
    }
}

// The folder of one process in a /proc tree, its files read by the same calls however it is
// reached: opened once where a caller reads many of its files and wants the folder itself (its
// owner); relative to the open /proc folder in a walk over every process, where an open and a
// close of each folder would cost more than the walk saves by it; by its path for a single read.
class ProcessFolder {
public:
    // <procRoot>/<pid> opened; none when there is no such process now.
    static std::optional<ProcessFolder> open(const std::string& procRoot, int32_t pid);
    // <pid> in the open /proc folder `procDir`, which must outlive it. Nothing is opened.
    static ProcessFolder within(int procDir, int32_t pid);
    // <procRoot>/<pid> by its path. Nothing is opened.
    static ProcessFolder named(const std::string& procRoot, int32_t pid);

    int32_t pid() const { return pid_; }
    // The folder, where it was opened (O_PATH: it reads nothing itself); else -1.
    int fd() const { return fd_.get(); }

    // A file of it read to its end (readProcessFile): maps, mountinfo, a thread's children, any
    // file of many records. Absent when it cannot be read.
    std::optional<std::string> read(const char* name) const;
    // A file the kernel writes as one record (readProcessRecord): stat, status, comm, cmdline.
    std::optional<std::string> readRecord(const char* name) const;
    // Where the link `name` ("exe", "cwd", "fd/3") points.
    LinkTarget link(const char* name) const;
    // statAt of `name`: the file a link leads to, or the entry itself with AT_SYMLINK_NOFOLLOW.
    bool stat(const char* name, struct statx& out, int flags = 0) const;

    // Calls `each(dir, name)` for every entry of its subfolder `folder` ("fd", "task"), `dir` that
    // subfolder opened, until it answers false. False when the subfolder cannot be opened (errno
    // says why: EACCES for another user's descriptors).
    template <class Each> bool forEachIn(const char* folder, Each&& each) const {
        const UniqueFd dir(openIn(folder));
        if (!dir)
            return false;
        forEachEntry(
            dir.get(), [&](const char* name) { return each(dir.get(), name); }, true);
        return true;
    }

private:
    ProcessFolder(UniqueFd fd, int base, int32_t pid, std::string prefix)
        : fd_(std::move(fd)), base_(base), pid_(pid), prefix_(std::move(prefix)) {}
    // `call(dir, name)` with `name` as the calls take it: relative to the open folder, or after
    // the folder's path from `base_`.
    template <class Call> auto at(const char* name, Call&& call) const {
        if (prefix_.empty())
            return call(base_, name);
        return call(base_, (prefix_ + name).c_str());
    }
    int openIn(const char* folder) const;

    UniqueFd fd_;   // the folder, where it was opened
    int base_ = -1; // where the calls start: that folder, the open /proc folder or AT_FDCWD
    int32_t pid_ = 0;
    std::string prefix_; // the path to the folder from `base_` with a last "/"; empty when opened
};

// The processes of a /proc tree: its folder opened once and listed with getdents.
class ProcessList {
public:
    explicit ProcessList(const std::string& procRoot = "/proc");

    explicit operator bool() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }

    // Calls `each(pid)` for every process, until it answers false.
    template <class Each> void forEachPid(Each&& each) const {
        forEachEntry(
            fd_.get(),
            [&](const char* entry) {
                const auto pid = pidOf(entry);
                return !pid || each(*pid);
            },
            true);
    }
    // Calls `each(folder)` with the folder of every process but the pid `skip`, until it
    // answers false. A process that ends meanwhile has nothing left to read.
    template <class Each> void forEach(Each&& each, int32_t skip = 0) const {
        forEachPid([&](int32_t pid) {
            return pid == skip || each(ProcessFolder::within(fd_.get(), pid));
        });
    }

private:
    static std::optional<int32_t> pidOf(const char* entry);

    UniqueFd fd_;
};

} // namespace quorvel
