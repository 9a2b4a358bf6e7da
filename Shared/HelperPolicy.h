#pragma once

#include "Shared/MountTable.h"
#include "Shared/ProcessFacts.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// What the app and the root helper agree on: where the helper listens, which programs may talk to
// each other, what the helper may end, and which paths it accepts as mounted drives.
namespace HelperPolicy {

// The Unix socket the helper listens on. The environment variable overrides it at both ends.
inline constexpr std::string_view defaultSocketPath = "/run/quorvel/helper.sock";
inline constexpr std::string_view socketPathVariable = "QUORVEL_HELPER_SOCKET";
std::string socketPath();

// systemd units that start the helper on demand (socket activation).
inline constexpr std::string_view socketUnit = "quorvel-helper.socket";
inline constexpr std::string_view serviceUnit = "quorvel-helper.service";

// Where the installation puts the programs: the app is Quorvel and the window program it starts.
std::string installedAppPath();
std::vector<std::string> installedAppPaths();
std::string installedHelperPath();

// Facts about the program at the other end of a socket.
struct PeerFacts {
    int32_t pid = 0;
    uint32_t uid = 0;
    std::optional<std::string> exePath;  // target of /proc/<pid>/exe; absent when unreadable
    std::optional<uint32_t> exeOwnerUid; // owner of the running executable file
    std::optional<uint32_t> exeMode;     // st_mode of the running executable file
};

struct Verdict {
    bool ok = false;
    std::string reason; // empty when ok
};

// The helper's demand of every caller: it runs the installed app (expectedAppPath), whose file is
// a regular file owned by root and writable by nobody else. Any user may be the caller. On Linux
// this cannot prove which code runs (a namespace or a preloaded library can fake it), so it is
// never the only gate: every request is decided for the caller's user (mayAskAbout).
Verdict checkCaller(const PeerFacts& peer, std::string_view expectedAppPath);
// The same, for a caller that may run any one of these programs.
Verdict checkCaller(const PeerFacts& peer, const std::vector<std::string>& expectedAppPaths);
// The app's demand of the helper: uid 0 running the installed helper under the same file rules.
Verdict checkHelper(const PeerFacts& peer, std::string_view expectedHelperPath);

// The facts of the process `pid`, running as `uid` as the kernel attests it: its program as
// /proc/<pid>/exe shows it.
PeerFacts factsOfProcess(int32_t pid, uint32_t uid, const std::string& procRoot = "/proc");
// The facts of a connected Unix-socket peer (SO_PEERCRED, then /proc/<pid>/exe). None when the
// socket has no peer credentials.
std::optional<PeerFacts> peerFacts(int socketFd, const std::string& procRoot = "/proc");

// Process names the helper may signal (exact, case-sensitive): the locate-database builders.
const std::set<std::string>& rootTerminable();

// What the helper reads of a process it is asked to end.
struct TargetProcess {
    std::string name;       // file name of the running program; the short name when unreadable
    uint64_t startTime = 0; // as in ProcessDetails
    uint32_t realUid = 0;
    uint32_t effectiveUid = 0;
    std::optional<std::string> exePath;  // target of /proc/<pid>/exe
    std::optional<uint32_t> exeOwnerUid; // owner of the running program file
    std::optional<uint32_t> exeMode;     // its st_mode
    uint64_t startTicks = 0;             // as in ProcessDetails
    // The run these facts are of, held from before they were read; what is sent goes through it.
    // Null (for tests): taken as still running.
    std::shared_ptr<const ProcessHandle> handle;
    // The running program file's device and inode.
    std::optional<std::pair<uint64_t, uint64_t>> exeFile;
};
// None when the process is gone, also when it ended while it was being read.
std::optional<TargetProcess> targetProcess(int32_t pid, const std::string& procRoot = "/proc");

// Whether the run still executes the program file it ran when `process` was read: a program it
// exec'd since keeps its number, its start and its handle, yet is another program. Read again
// and then confirmed through the handle (the run did not end meanwhile); false when it cannot be
// told.
bool runsSameProgram(const TargetProcess& process, const std::string& procRoot = "/proc");

// A process the helper may end for a user: root's own (real and effective uid 0) running a
// locate-database builder, judged by its program file (which only root can choose for a root
// process), not by the name a process may give itself. The file must be one only root can change.
bool mayTerminate(const TargetProcess& process);

// The login name of a user id (passwd database); none when there is none.
std::optional<std::string> userName(uint32_t uid);

// A plausible mount path that the desktop mounted for this user: /media/<user>/<label> or
// /run/media/<user>/<label>. Compared component by component.
bool isMountedFor(std::string_view mountPath, std::string_view user);

// A plausible mount path below a user's folder: /media/<user>/<label> or
// /run/media/<user>/<label>.
bool isPerUserMountPath(std::string_view mountPath);

// Whether a user may ask the helper about the drive mounted at mountPath (already known to be a
// mount point): root about any drive; anyone else about a drive mounted for them (decided by the
// <user> of a per-user path), or about a machine-wide /media/<label> whose root folder they own,
// and only when no mount of its file system is another user's (RemovableMount::isUsersFileSystem).
bool mayAskAbout(const std::string& mountPath, uint32_t uid,
                 const std::string& mountInfoPath = "/proc/self/mountinfo");
// The same, decided on a mount table already read.
bool mayAskAbout(const std::string& mountPath, uint32_t uid, const std::vector<MountEntry>& table);
// Signals the helper may send: SIGTERM and SIGKILL.
const std::set<int32_t>& allowedSignals();

// A path that names one removable-media mount: /media/<label>, /media/<user>/<label> or
// /run/media/<user>/<label>; no empty component, no "." or "..", no trailing "/", no NUL.
bool isPlausibleMountPath(std::string_view path);

// A plausible path that is itself the root of a mount listed in the mount table (by the kernel's
// mount id, so it holds on btrfs too), of a local filesystem backed by a block device other than
// the root filesystem's (a symbolic link is not followed). mountInfoPath is for tests.
bool isMountPoint(const std::string& path,
                  const std::string& mountInfoPath = "/proc/self/mountinfo");
// The same, decided on a mount table already read (one reading serves a whole request).
bool isMountPoint(const std::string& path, const std::vector<MountEntry>& table);
// The same decided on a folder already open: it is the root of the drive's mount listed at
// `path` (by its mount id), whatever is mounted or unmounted at the path after it was opened.
bool isOpenMountPoint(int folder, const std::string& path,
                      const std::string& mountInfoPath = "/proc/self/mountinfo");

// A filesystem that lives on this machine: no network filesystem, and of FUSE only fuseblk (the
// one the kernel backs with a block device).
bool isLocalFilesystem(std::string_view fsType);

} // namespace HelperPolicy

} // namespace quorvel
