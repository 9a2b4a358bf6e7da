#include "Shared/HelperPolicy.h"

#include "Shared/FileSystem.h"
#include "Shared/InstallPaths.h"
#include "Shared/MountTable.h"
#include "Shared/ProcessFacts.h"
#include "Shared/RemovableMount.h"
#include "Shared/Text.h"

#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace quorvel::HelperPolicy {

namespace {

// The program a process runs: where /proc/<pid>/exe points, and the owner and mode of that file.
// The stat goes through the link, so it reaches the file the process runs even if the path was
// replaced since.
void readProgram(const std::string& procRoot, int32_t pid, std::optional<std::string>& path,
                 std::optional<uint32_t>& ownerUid, std::optional<uint32_t>& mode,
                 std::optional<std::pair<uint64_t, uint64_t>>* file = nullptr) {
    const std::string exe = procRoot + "/" + std::to_string(pid) + "/exe";
    auto link = readLink(exe);
    if (!link)
        return;
    path = std::move(link.path);
    struct stat info {};
    if (stat(exe.c_str(), &info) == 0) {
        ownerUid = info.st_uid;
        mode = info.st_mode;
        if (file)
            *file = std::pair<uint64_t, uint64_t>(info.st_dev, info.st_ino);
    }
}

// The running program must be the installed file and nobody but root may have replaced it.
Verdict checkProgram(const PeerFacts& peer, std::string_view expectedPath, std::string_view who) {
    const std::string role(who);
    if (expectedPath.empty())
        return {false, "no installed " + role + " path is known"};
    if (!peer.exePath)
        return {false, "cannot read the program of the " + role + " (pid " +
                           std::to_string(peer.pid) + ")"};
    if (*peer.exePath != expectedPath)
        return {false,
                "the " + role + " runs " + *peer.exePath + ", not " + std::string(expectedPath)};
    if (!peer.exeOwnerUid || !peer.exeMode)
        return {false, "cannot inspect " + *peer.exePath};
    if (!S_ISREG(*peer.exeMode))
        return {false, *peer.exePath + " is not a regular file"};
    if (*peer.exeOwnerUid != 0)
        return {false, *peer.exePath + " is not owned by root"};
    if ((*peer.exeMode & (S_IWGRP | S_IWOTH)) != 0)
        return {false, *peer.exePath + " is writable by others"};
    return {true, {}};
}

std::vector<std::string_view> components(std::string_view rest) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t slash = rest.find('/', start);
        parts.push_back(
            rest.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos)
            return parts;
        start = slash + 1;
    }
}

} // namespace

std::string socketPath() {
    const char* overridden = std::getenv(std::string(socketPathVariable).c_str());
    if (overridden && *overridden)
        return overridden;
    return std::string(defaultSocketPath);
}

std::string installedAppPath() {
    return std::string(InstallPaths::appProgram);
}
std::vector<std::string> installedAppPaths() {
    return {std::string(InstallPaths::appProgram), std::string(InstallPaths::windowProgram)};
}
std::string installedHelperPath() {
    return std::string(InstallPaths::helperProgram);
}

Verdict checkCaller(const PeerFacts& peer, std::string_view expectedAppPath) {
    return checkProgram(peer, expectedAppPath, "caller");
}

Verdict checkCaller(const PeerFacts& peer, const std::vector<std::string>& expectedAppPaths) {
    if (expectedAppPaths.empty())
        return checkProgram(peer, {}, "caller");
    // The file rules are judged for the program the caller runs, if it is one of them.
    for (const auto& path : expectedAppPaths)
        if (peer.exePath && *peer.exePath == path)
            return checkProgram(peer, path, "caller");
    Verdict refused = checkProgram(peer, expectedAppPaths.front(), "caller");
    for (size_t i = 1; i < expectedAppPaths.size(); ++i)
        refused.reason += " or " + expectedAppPaths[i];
    return refused;
}

Verdict checkHelper(const PeerFacts& peer, std::string_view expectedHelperPath) {
    if (peer.uid != 0)
        return {false, "the helper runs as uid " + std::to_string(peer.uid) + ", not root"};
    return checkProgram(peer, expectedHelperPath, "helper");
}

PeerFacts factsOfProcess(int32_t pid, uint32_t uid, const std::string& procRoot) {
    PeerFacts facts;
    facts.pid = pid;
    facts.uid = uid;
    readProgram(procRoot, pid, facts.exePath, facts.exeOwnerUid, facts.exeMode);
    return facts;
}

std::optional<PeerFacts> peerFacts(int socketFd, const std::string& procRoot) {
    const auto peer = ProcessFacts::socketPeer(socketFd);
    if (!peer || peer->pid <= 0)
        return std::nullopt;
    return factsOfProcess(peer->pid, peer->uid, procRoot);
}

const std::set<std::string>& rootTerminable() {
    // The kernel keeps at most 15 bytes of a process name, so the two longer builders are seen
    // as "updatedb.plocat" and "updatedb.mlocat"; both spellings are listed.
    static const std::set<std::string> names = {
        "updatedb", "updatedb.plocate", "updatedb.mlocate", "updatedb.plocat", "updatedb.mlocat",
    };
    return names;
}

const std::set<int32_t>& allowedSignals() {
    static const std::set<int32_t> signals = {15, 9};
    return signals;
}

bool isPlausibleMountPath(std::string_view path) {
    // 1. one of the volume roots
    std::string_view rest;
    size_t maxComponents = 0, minComponents = 0;
    if (path.starts_with("/media/")) {
        rest = path.substr(7);
        minComponents = 1;
        maxComponents = 2;
    } else if (path.starts_with("/run/media/")) {
        rest = path.substr(11);
        minComponents = maxComponents = 2;
    } else {
        return false;
    }
    // 2. no zero character
    if (path.find('\0') != std::string_view::npos)
        return false;
    // 3. something after the root
    if (rest.empty())
        return false;
    // 4. one or two components as the root allows, none empty (so no trailing "/")
    auto parts = components(rest);
    if (parts.size() < minComponents || parts.size() > maxComponents)
        return false;
    for (auto part : parts) {
        if (part.empty())
            return false;
        // 5. neither "." nor ".."
        if (part == "." || part == "..")
            return false;
    }
    return true;
}

bool isLocalFilesystem(std::string_view fsType) {
    static const std::set<std::string_view> network = {
        "nfs", "nfs4",      "cifs",   "smb3",  "smbfs", "ncpfs", "afs",  "coda",   "ceph",
        "9p",  "glusterfs", "lustre", "davfs", "sshfs", "ocfs2", "gfs2", "beegfs", "gpfs",
    };
    if (network.contains(fsType))
        return false;
    if (fsType == "fuseblk")
        return true;
    // Other FUSE file systems are remote (sshfs, rclone, ...) as far as anyone can tell: the kernel
    // backs them with no block device, and the /dev path a FUSE program may give as its source
    // proves nothing.
    return fsType != "fuse" && !fsType.starts_with("fuse.");
}

namespace {

// The folder `self` describes (its parent's device in `parentDevice`, for kernels without mount
// ids) is the root of the mount listed at `path`, and that mount is a drive's.
bool isDriveMountRoot(const struct statx& self, std::optional<dev_t> parentDevice,
                      const std::string& path, const std::vector<MountEntry>& entries) {
    if (!S_ISDIR(self.stx_mode))
        return false;
    // The system lists a mount exactly there (the last one wins when several are stacked).
    const MountEntry* found = nullptr;
    const MountEntry* root = nullptr;
    for (const auto& entry : entries) {
        if (entry.mountPoint == path)
            found = &entry;
        if (entry.mountPoint == "/")
            root = &entry;
    }
    if (!found)
        return false;
    // ... and the folder is that mount's root. Device numbers cannot tell: btrfs gives every
    // subvolume an anonymous one that the mount table does not show. The kernel's mount id and
    // mount-root flag hold for every file system.
    const bool knowsMounts = (self.stx_mask & STATX_MNT_ID) != 0 &&
                             (self.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
    if (knowsMounts) {
        if ((self.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0 ||
            self.stx_mnt_id != static_cast<uint64_t>(found->mountId))
            return false;
    } else {
        // Older kernels: the root of a file system sits on another device than its parent.
        if (!parentDevice || *parentDevice == makedev(self.stx_dev_major, self.stx_dev_minor))
            return false;
    }
    // A block device backs it, and not the one of the root file system (a folder of the system
    // disk bound there).
    if (!RemovableMount::accepts(*found))
        return false;
    if (root && root->major == found->major && root->minor == found->minor &&
        root->source == found->source)
        return false;
    return isLocalFilesystem(found->fsType);
}

std::optional<dev_t> parentDevice(const std::string& path) {
    struct stat above {};
    if (stat(path.substr(0, path.rfind('/')).c_str(), &above) != 0)
        return std::nullopt;
    return above.st_dev;
}

constexpr unsigned mountFacts = STATX_TYPE | STATX_MNT_ID;

} // namespace

bool isMountPoint(const std::string& path, const std::string& mountInfoPath) {
    return isPlausibleMountPath(path) && isMountPoint(path, MountTable::read(mountInfoPath));
}

bool isMountPoint(const std::string& path, const std::vector<MountEntry>& table) {
    if (!isPlausibleMountPath(path))
        return false;
    struct statx self {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, mountFacts, &self) !=
        0)
        return false;
    return isDriveMountRoot(self, parentDevice(path), path, table);
}

bool isOpenMountPoint(int folder, const std::string& path, const std::string& mountInfoPath) {
    if (folder < 0 || !isPlausibleMountPath(path))
        return false;
    struct statx self {};
    if (statx(folder, "", AT_EMPTY_PATH | AT_NO_AUTOMOUNT, mountFacts, &self) != 0)
        return false;
    return isDriveMountRoot(self, parentDevice(path), path, MountTable::read(mountInfoPath));
}

namespace {

// The real and effective ids of the "Uid:" line of /proc/<pid>/status.
std::optional<std::pair<uint32_t, uint32_t>> uids(int32_t pid, const std::string& procRoot) {
    const auto status = readFile(procRoot + "/" + std::to_string(pid) + "/status");
    if (!status)
        return std::nullopt;
    std::istringstream in(*status);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Uid:"))
            continue;
        std::istringstream fields(line.substr(4));
        std::string real, effective;
        fields >> real >> effective;
        const auto r = parseWhole<uint32_t>(real);
        const auto e = parseWhole<uint32_t>(effective);
        if (!r || !e)
            return std::nullopt;
        return std::pair{*r, *e};
    }
    return std::nullopt;
}

} // namespace

std::optional<TargetProcess> targetProcess(int32_t pid, const std::string& procRoot) {
    // The handle first: whatever is read after it, while its run goes on, is of that run.
    auto handle = ProcessHandle::open(pid);
    if (!handle)
        return std::nullopt;
    const auto fields = ProcessFacts::readStat(pid, procRoot);
    const auto start = ProcessFacts::startTime(pid, procRoot);
    const auto ids = uids(pid, procRoot);
    if (!fields || !start || !ids)
        return std::nullopt;
    TargetProcess process;
    process.startTime = *start;
    process.startTicks = fields->startTicks;
    process.realUid = ids->first;
    process.effectiveUid = ids->second;
    readProgram(procRoot, pid, process.exePath, process.exeOwnerUid, process.exeMode,
                &process.exeFile);
    if (process.exePath) {
        const auto slash = process.exePath->rfind('/');
        process.name =
            slash == std::string::npos ? *process.exePath : process.exePath->substr(slash + 1);
    } else {
        auto name = ProcessFacts::name(pid, procRoot);
        if (!name)
            return std::nullopt;
        process.name = std::move(*name);
    }
    // A run that ended meanwhile may have left its number to another: what was read may be that
    // one's.
    if (!handle->isRunning())
        return std::nullopt;
    process.handle = std::make_shared<const ProcessHandle>(std::move(*handle));
    return process;
}

bool runsSameProgram(const TargetProcess& process, const std::string& procRoot) {
    TargetProcess now;
    readProgram(procRoot, process.handle ? process.handle->pid() : 0, now.exePath, now.exeOwnerUid,
                now.exeMode, &now.exeFile);
    // Read after the program: the number was still this run's while it was read.
    if (!process.handle || !process.handle->isRunning())
        return false;
    return now.exePath && now.exeFile && now.exePath == process.exePath &&
           now.exeFile == process.exeFile;
}

bool mayTerminate(const TargetProcess& process) {
    if (process.realUid != 0 || process.effectiveUid != 0)
        return false;
    // A program file replaced while it runs reads "<path> (deleted)" and so matches no name.
    if (!process.exePath || !rootTerminable().contains(process.name))
        return false;
    if (!process.exeOwnerUid || !process.exeMode)
        return false;
    return S_ISREG(*process.exeMode) && *process.exeOwnerUid == 0 &&
           (*process.exeMode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> userName(uint32_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_name)
        return std::nullopt;
    return std::string(found->pw_name);
}

bool isPerUserMountPath(std::string_view mountPath) {
    if (!isPlausibleMountPath(mountPath))
        return false;
    return mountPath.starts_with("/run/media/") || components(mountPath.substr(7)).size() == 2;
}

bool isMountedFor(std::string_view mountPath, std::string_view user) {
    if (user.empty() || !isPlausibleMountPath(mountPath))
        return false;
    std::string_view rest;
    if (mountPath.starts_with("/media/"))
        rest = mountPath.substr(7);
    else if (mountPath.starts_with("/run/media/"))
        rest = mountPath.substr(11);
    else
        return false;
    const auto parts = components(rest);
    return parts.size() == 2 && parts[0] == user && !parts[1].empty();
}

bool mayAskAbout(const std::string& mountPath, uint32_t uid, const std::string& mountInfoPath) {
    return uid == 0 || mayAskAbout(mountPath, uid, MountTable::read(mountInfoPath));
}

bool mayAskAbout(const std::string& mountPath, uint32_t uid, const std::vector<MountEntry>& table) {
    if (uid == 0)
        return true;
    const RemovableMount::User user{uid, userName(uid).value_or("")};
    // A drive the desktop mounted for a user is that user's, whoever owns its root folder (a
    // stick made elsewhere may name anyone); a machine-wide mount, the owner of its root folder.
    if (isPerUserMountPath(mountPath)) {
        if (user.name.empty() || !isMountedFor(mountPath, user.name))
            return false;
    } else {
        struct stat root {};
        if (lstat(mountPath.c_str(), &root) != 0 || !S_ISDIR(root.st_mode) || root.st_uid != uid)
            return false;
    }
    // ... and no mount of the same file system is another user's (a bind of their drive into
    // this user's folder).
    return RemovableMount::isUsersFileSystem(mountPath, table, user);
}

} // namespace quorvel::HelperPolicy
