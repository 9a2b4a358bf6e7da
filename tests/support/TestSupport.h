#pragma once

// Real drives and real processes for the integration tests. Everything made here is cleaned up
// by its destructor, also when a test fails half-way.

#include "Shared/UniqueFd.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

namespace quorvel::test {

// Folder that holds the built programs (Quorvel, QuorvelHelper, quorvel-test-holder, ...).
std::string binDir();
std::string holderProgram(); // quorvel-test-holder

bool isRoot();
// Runs a command (absolute path, no shell) and returns its exit status; output goes to stderr of
// the test on failure.
int run(const std::vector<std::string>& argv, std::string* out = nullptr, double timeout = 60);

// A drive made from an image file on a loop device, its filesystems mounted under a volume root.
struct LoopDriveOptions {
    // One label: a whole-disk filesystem. Several: a partition table with one partition each.
    std::vector<std::string> labels = {"QTEST"};
    int sizeMiB = 16;
    std::string mountRoot = "/media"; // mounts are <mountRoot>/<label>
    bool partitioned = false;         // force a partition table even for one label
    bool mount = true;
    std::string fsType = "ext4"; // or "btrfs" (needs at least 128 MiB), "vfat", "exfat"
    int fatBits = 0;         // vfat: 12, 16 or 32 (FAT32 needs at least 40 MiB); 0: mkfs's choice
    std::string device = ""; // the loop device to use ("/dev/loop3"); empty: a free one
};

class LoopDrive {
public:
    // nullptr (and the reason in *why) when the drive cannot be made.
    static std::unique_ptr<LoopDrive> create(const LoopDriveOptions& options,
                                             std::string* why = nullptr);
    ~LoopDrive();
    LoopDrive(const LoopDrive&) = delete;
    LoopDrive& operator=(const LoopDrive&) = delete;

    const std::string& device() const { return device_; }      // /dev/loop3
    std::string kernelName() const;                            // loop3
    const std::vector<std::string>& partitionDevices() const { // /dev/loop3p1 ... or {device}
        return parts_;
    }
    const std::vector<std::string>& mountPaths() const { return mounts_; }
    const std::string& image() const { return image_; }

    // Writes a file of `bytes` bytes at `relative` on volume `index`; returns its full path.
    std::string makeFile(const std::string& relative, size_t bytes = 4096, size_t index = 0);
    bool isMounted(size_t index = 0) const;
    bool isAttached() const; // the loop device still has a backing file

private:
    LoopDrive() = default;
    std::string dir_, image_, device_;
    std::vector<std::string> parts_, mounts_;
};

bool isMountPointNow(const std::string& path); // listed in /proc/self/mountinfo

// Polls `condition` every 50 ms until it holds (true) or `seconds` have passed (false).
bool waitFor(double seconds, const std::function<bool()>& condition);

// A Unix socket at `path` accepts a connection (of SOCK_STREAM or SOCK_SEQPACKET). Its file alone
// says less: a server binds, which makes the file, before it listens.
bool socketAnswers(const std::string& path, int type = SOCK_STREAM);

// A loop drive with these labels (several: partitioned), mounted under /media; a failed creation
// is reported as a test failure and gives nullptr.
std::unique_ptr<LoopDrive> makeDrive(std::vector<std::string> labels, bool partitioned = false);

// Sets (or, with no value, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// The strings as a null-terminated argv or environment for exec; they must outlive it.
std::vector<char*> cStrings(std::vector<std::string>& strings);

// For a child between fork and exec (async-signal-safe calls only). becomeUser drops every
// supplementary group and takes the group and user ids; false when one cannot be taken.
// freshStart gives it standard input from /dev/null and no blocked signal, as a new program
// expects.
bool becomeUser(uid_t uid, gid_t gid);
void freshStart();

// A child process started from a program with arguments, optionally as another user; it is
// killed and reaped by the destructor.
class HeldProcess {
public:
    struct Options {
        std::string program;           // default: quorvel-test-holder
        std::vector<std::string> args; // after the program name
        std::optional<uid_t> uid;      // run as this user (and its group)
        bool waitForReady = true;      // wait for a "ready" line on standard output
    };
    static std::unique_ptr<HeldProcess> spawn(const Options& options, std::string* why = nullptr);
    // Shorthand for quorvel-test-holder with these arguments.
    static std::unique_ptr<HeldProcess> holder(std::vector<std::string> args,
                                               std::optional<uid_t> uid = std::nullopt);
    ~HeldProcess();
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool alive();                    // reaps it when it has ended
    bool waitGone(double seconds);   // polls until it has ended
    std::optional<int> exitSignal(); // the signal that ended it, once reaped
    // Once it has ended: its exit code, or minus the signal that ended it.
    std::optional<int> exitStatus();
    void kill(); // SIGKILL (also when stopped) and reap
    // The next line it writes on standard output, without its line feed; absent when none comes
    // within `seconds` or it closes its output first.
    std::optional<std::string> readLine(double seconds);
    // SIGTERM, so a daemon cleans up after itself, then waits up to `seconds` for it to end.
    bool terminate(double seconds = 10);

private:
    HeldProcess() = default;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    UniqueFd stdoutFd_;
};

// An unprivileged user for "another user's process" cases (nobody).
uid_t otherUid();

// For a child process (a death test's): from here on no thread can be started, as when a user
// has used up their processes. RLIMIT_NPROC 0, as otherUid() when root (whom the limit does not
// bind). False when that could not be arranged or a thread still starts.
bool forbidThreads();

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder);

// A fresh temporary folder, removed with everything in it by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace quorvel::test

// Skips an integration test that needs root.
#define QUORVEL_REQUIRE_ROOT()                                                                     \
    do {                                                                                           \
        if (!::quorvel::test::isRoot())                                                            \
            GTEST_SKIP() << "needs root (loop devices and mounts)";                                \
    } while (0)
