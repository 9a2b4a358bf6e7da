/*
 * Builds real loop-device drives and runs real child processes for integration tests, with each
 * destructor undoing what its object set up. LoopDrive::create makes an image in a fresh temporary
 * folder, can partition it with parted, attaches it with losetup, adds partition nodes with partx,
 * then formats and mounts each volume. It records each finished step in dir_, device_, parts_ and
 * mounts_, so the destructor or an early failure unmounts, drops partitions, detaches and deletes
 * only what was made. HeldProcess forks a program with its standard output on a pipe; alive() and
 * kill() reap it into status_, which exitSignal and exitStatus read.
 */
#include "tests/support/TestSupport.h"

#include "Shared/MountTable.h"
#include "Shared/Subprocess.h"
#include "Shared/Text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvel::test {

std::string binDir() {
    // The environment variable overrides the QUORVEL_TEST_BIN_DIR build setting, so built programs
    // can be found elsewhere without rebuilding.
    if (const char* d = std::getenv("QUORVEL_BIN_DIR"))
        return d;
    return QUORVEL_TEST_BIN_DIR;
}

std::string holderProgram() {
    return binDir() + "/quorvel-test-holder";
}

bool isRoot() {
    return ::geteuid() == 0;
}

int run(const std::vector<std::string>& argv, std::string* out, double timeout) {
    // argv[0] is the program's path and the rest are its arguments, so argv must hold at least the
    // path.
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    const auto r = Subprocess::runBlocking(argv.front(), args, timeout);
    // Only standard output is handed back, also on failure; the combined output appears only in
    // the log below.
    if (out)
        *out = r.stdout;
    // A nonzero status is logged with the full command line and all output, then returned
    // unchanged.
    if (r.status != 0) {
        std::cerr << "[support] " << argv.front();
        for (const auto& a : args)
            std::cerr << ' ' << a;
        std::cerr << " -> " << r.status << ": " << r.combined() << '\n';
    }
    return r.status;
}

bool waitFor(double seconds, const std::function<bool()>& condition) {
    // The condition is checked before the deadline, so it runs at least once even when seconds is
    // 0.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool socketAnswers(const std::string& path, int type) {
    sockaddr_un address{};
    // sun_path needs room for the terminating NUL, which is 108 bytes on Linux and so at most 107
    // characters; a longer path cannot be addressed and counts as not answering.
    if (path.size() >= sizeof address.sun_path)
        return false;
    const UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!fd)
        return false;
    address.sun_family = AF_UNIX;
    // Copies the NUL along with the path, which the size check above leaves room for.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

std::unique_ptr<LoopDrive> makeDrive(std::vector<std::string> labels, bool partitioned) {
    LoopDriveOptions options;
    options.labels = std::move(labels);
    options.partitioned = partitioned;
    std::string why;
    auto drive = LoopDrive::create(options, &why);
    // A failure is recorded as a non-fatal test failure with the reason, and nullptr is still
    // returned so the caller can stop.
    EXPECT_TRUE(drive) << why;
    return drive;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The previous value is kept so the destructor can restore it; a variable that was unset is
    // unset again.
    if (const char* v = std::getenv(name_.c_str()))
        saved_ = v;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (saved_)
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

bool isMountPointNow(const std::string& path) {
    const auto mounts = MountTable::read();
    // Compares the strings exactly, so a path with a trailing slash or a symlink in it does not
    // match its listed mount point.
    return std::any_of(mounts.begin(), mounts.end(),
                       [&](const MountEntry& m) { return m.mountPoint == path; });
}

namespace {

// Turns fsType into an mkfs command; an unknown type gives an empty command, which create reports
// as a failure. -f and -F let btrfs and ext4 write over an earlier filesystem without asking.
std::vector<std::string> makeFileSystem(const LoopDriveOptions& o, const std::string& label,
                                        const std::string& device) {
    if (o.fsType == "btrfs")
        return {"/usr/sbin/mkfs.btrfs", "-q", "-f", "-L", label, device};
    if (o.fsType == "ext4")
        return {"/usr/sbin/mkfs.ext4", "-q", "-F", "-L", label, device};
    if (o.fsType == "exfat")
        return {"/usr/sbin/mkfs.exfat", "-L", label, device};
    if (o.fsType == "vfat") {
        std::vector<std::string> cmd = {"/usr/sbin/mkfs.vfat", "-n", label};
        // fatBits 0 leaves the FAT size to mkfs.vfat.
        if (o.fatBits)
            cmd.insert(cmd.end(), {"-F", std::to_string(o.fatBits)});
        cmd.push_back(device);
        return cmd;
    }
    return {};
}

// Kernels built without FAT or exFAT drivers mount them through FUSE, as a block device (fuseblk)
// the way desktops mount NTFS.
std::vector<std::string> mountCommand(const std::string& fsType, const std::string& device,
                                      const std::string& mountPoint) {
    // /proc/filesystems lists one type per line after a tab, such as "nodev\tproc" or "\text4", so
    // tab plus name plus newline matches only the whole name. If the file cannot be read, vfat and
    // exfat take the FUSE route.
    const auto known = readFile("/proc/filesystems").value_or("");
    if (known.find("\t" + fsType + "\n") == std::string::npos) {
        if (fsType == "vfat")
            return {"/usr/bin/fusefat", "-o", "rw+,blkdev,fsname=" + device, device, mountPoint};
        if (fsType == "exfat")
            return {"/usr/sbin/mount.exfat-fuse", device, mountPoint};
    }
    // Types the kernel knows, and any other type, use plain mount -t.
    return {"/usr/bin/mount", "-t", fsType, device, mountPoint};
}

} // namespace

std::unique_ptr<LoopDrive> LoopDrive::create(const LoopDriveOptions& o, std::string* why) {
    // Returning through fail destroys the partly built d, whose destructor undoes only the steps
    // recorded so far.
    const auto fail = [&](const std::string& reason) -> std::unique_ptr<LoopDrive> {
        if (why)
            *why = reason;
        return nullptr;
    };
    if (o.labels.empty())
        return fail("no label");
    std::unique_ptr<LoopDrive> d(new LoopDrive);
    // mkdtemp replaces the XXXXXX in place, so afterwards tmpl holds the created folder's path.
    char tmpl[] = "/tmp/quorvel-drive-XXXXXX";
    if (!::mkdtemp(tmpl))
        return fail(std::string("mkdtemp: ") + std::strerror(errno));
    d->dir_ = tmpl;
    d->image_ = d->dir_ + "/disk.img";
    { std::ofstream img(d->image_, std::ios::binary); }
    // sizeMiB << 20 gives bytes; for example 16 MiB is 16777216 bytes of zeros.
    fs::resize_file(d->image_, static_cast<uintmax_t>(o.sizeMiB) << 20);

    // More than one label always needs a partition table.
    const bool partitioned = o.partitioned || o.labels.size() > 1;
    if (partitioned) {
        std::vector<std::string> cmd = {"/usr/sbin/parted", "-s", d->image_, "mklabel", "msdos"};
        const int n = static_cast<int>(o.labels.size());
        // The first MiB is left for the table and the rest is split evenly, with the last
        // partition running to 100%. For example, 16 MiB and three labels give each = 15 / 3 = 5,
        // so the partitions are 1-6 MiB, 6-11 MiB and 11 MiB to the end.
        const int each = (o.sizeMiB - 1) / n;
        for (int i = 0; i < n; ++i) {
            const int from = 1 + i * each, to = i + 1 == n ? o.sizeMiB : 1 + (i + 1) * each;
            cmd.insert(cmd.end(), {"mkpart", "primary", "ext4", std::to_string(from) + "MiB",
                                   i + 1 == n ? "100%" : std::to_string(to) + "MiB"});
        }
        if (run(cmd) != 0)
            return fail("parted failed");
    }

    std::string dev;
    const std::vector<std::string> attach =
        o.device.empty()
            ? std::vector<std::string>{"/usr/sbin/losetup", "-f", "--show", d->image_}
            : std::vector<std::string>{"/usr/sbin/losetup", "--show", o.device, d->image_};
    // Without o.device, "-f --show" takes the first free loop device and prints its name;
    // otherwise the named device is used.
    if (run(attach, &dev) != 0)
        return fail("losetup failed");
    // Strips the trailing newline losetup prints, leaving a path such as /dev/loop3.
    while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' '))
        dev.pop_back();
    d->device_ = dev;

    if (partitioned) {
        // Stale partitions of an earlier, crashed run.
        if (fs::exists("/sys/class/block/" + fs::path(dev).filename().string() + "p1"))
            run({"/usr/bin/partx", "-d", dev});
        // The kernel names the partitions of a loop device <device>p1, p2 and so on, one for each
        // label.
        for (size_t i = 1; i <= o.labels.size(); ++i)
            d->parts_.push_back(dev + "p" + std::to_string(i));
        // With udevd and udisks running, udisks may read the new table and add the partitions
        // itself while partx does, which partx takes as a failure: what counts is that they are
        // there.
        const auto allAdded = [&] {
            return std::all_of(d->parts_.begin(), d->parts_.end(), [](const std::string& p) {
                return fs::exists("/sys/class/block/" + fs::path(p).filename().string());
            });
        };
        // The first partx failure is tolerated if the partitions appear within 2 s; if they do
        // not, a second partx is tried, and only its failure is fatal.
        if (run({"/usr/bin/partx", "-a", dev}) != 0 && !waitFor(2, allAdded) &&
            run({"/usr/bin/partx", "-a", dev}) != 0)
            return fail("partx failed");
        // The sysfs entry can appear before udev creates the /dev node, so each node gets up to 5
        // s.
        for (const auto& p : d->parts_)
            if (!waitFor(5, [&] { return fs::exists(p); }))
                return fail("no device node " + p);
    } else {
        d->parts_.push_back(dev);
    }

    // parts_ always has one entry per label in both branches, so labels[i] names parts_[i].
    for (size_t i = 0; i < d->parts_.size(); ++i) {
        const auto mkfs = makeFileSystem(o, o.labels[i], d->parts_[i]);
        if (mkfs.empty())
            return fail("no way to make " + o.fsType);
        // udev's rules and udisks probe a new device for a moment, and some mkfs tools refuse a
        // device that another program has open.
        bool made = false;
        // Up to five tries 200 ms apart, at most about 0.8 s of waiting per volume.
        for (int attempt = 0; attempt < 5 && !made; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            made = run(mkfs) == 0;
        }
        if (!made)
            return fail("mkfs." + o.fsType + " failed");
        // Without mounting, mounts_ stays empty, so isMounted is false and makeFile throws.
        if (!o.mount)
            continue;
        // For example, the default options give /media/QTEST.
        const std::string mp = o.mountRoot + "/" + o.labels[i];
        // Whatever sits there belongs to someone else (another run, or one that crashed): never
        // take it down.
        if (isMountPointNow(mp))
            return fail(mp + " is already a mount point; not touching it");
        // An error here is ignored; the mount below then fails and reports it.
        std::error_code ec;
        fs::create_directories(mp, ec);
        if (run(mountCommand(o.fsType, d->parts_[i], mp)) != 0)
            return fail("mount failed");
        // Recorded only after a successful mount, so the destructor only unmounts what this drive
        // mounted.
        d->mounts_.push_back(mp);
        ::chmod(mp.c_str(), 01777); // other users' test processes may write there
    }
    return d;
}

LoopDrive::~LoopDrive() {
    // umount -l detaches the mount even while a test process still has files open on it;
    // fs::remove then only deletes the folder once it is empty.
    for (const auto& mp : mounts_) {
        if (isMountPointNow(mp))
            run({"/usr/bin/umount", "-l", mp});
        std::error_code ec;
        fs::remove(mp, ec);
    }
    // Partitions added by partx outlive the loop device's detach; drop them first, or the next
    // drive on this loop device cannot add its own.
    if (!parts_.empty() && parts_.front() != device_)
        run({"/usr/bin/partx", "-d", device_});
    // Detaches only while the loop device is still backed by this image, so a device already freed
    // and taken by another drive is left alone.
    if (isAttached())
        run({"/usr/sbin/losetup", "-d", device_});
    std::error_code ec;
    if (!dir_.empty())
        fs::remove_all(dir_, ec);
}

std::string LoopDrive::kernelName() const {
    return fs::path(device_).filename().string();
}

bool LoopDrive::isMounted(size_t index) const {
    return index < mounts_.size() && isMountPointNow(mounts_[index]);
}

bool LoopDrive::isAttached() const {
    if (device_.empty())
        return false;
    // If the device has no backing file, the read fails, backing stays empty and the drive counts
    // as detached.
    std::ifstream f("/sys/block/" + kernelName() + "/loop/backing_file");
    std::string backing;
    std::getline(f, backing);
    // A prefix match, so anything the kernel appends after the image path still counts.
    return !backing.empty() && backing.find(image_) == 0;
}

std::string LoopDrive::makeFile(const std::string& relative, size_t bytes, size_t index) {
    // at() throws std::out_of_range for an index with no mount, including every index on an
    // unmounted drive.
    const std::string path = mounts_.at(index) + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary);
    // The file is written in 4096-byte chunks of 'q'; for example, 10000 bytes go out as 4096,
    // 4096 and 1808, and 0 bytes leave an empty file.
    const std::string chunk(4096, 'q');
    for (size_t left = bytes; left > 0;) {
        const size_t n = std::min(left, chunk.size());
        f.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    f.close();
    ::chmod(path.c_str(), 0666);
    return path;
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    // exec needs the terminating null entry.
    out.push_back(nullptr);
    return out;
}

bool becomeUser(uid_t uid, gid_t gid) {
    // Groups are changed first, while the process still has the privilege to do so; after
    // setresuid to an ordinary user they could no longer be changed. The first failing call stops
    // the chain.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
           ::setresuid(uid, uid, uid) == 0;
}

void freshStart() {
    UniqueFd devnull(::open("/dev/null", O_RDONLY));
    // open takes the lowest free descriptor, so if stdin was closed, /dev/null is already
    // descriptor 0 and must not be closed again.
    if (devnull.get() == STDIN_FILENO)
        devnull.release(); // standard input was closed: it is standard input now
    else if (devnull)
        ::dup2(devnull.get(), STDIN_FILENO);
    // The signal mask survives exec, so it is emptied here to leave no signal blocked in the new
    // program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::unique_ptr<HeldProcess> HeldProcess::spawn(const Options& o, std::string* why) {
    const std::string program = o.program.empty() ? holderProgram() : o.program;
    std::vector<std::string> all = {program};
    all.insert(all.end(), o.args.begin(), o.args.end());
    // argv is built before fork, so the child only has to call exec with it.
    auto argv = cStrings(all);

    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd program; the dup2 copy on descriptor 1 does
    // not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        if (why)
            *why = std::strerror(errno);
        return nullptr;
    }
    UniqueFd output(fds[0]), writeEnd(fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        if (why)
            *why = std::strerror(errno);
        return nullptr;
    }
    if (pid == 0) {
        ::dup2(writeEnd.get(), STDOUT_FILENO);
        freshStart();
        // Exit status 126 means the user could not be taken and 127 that exec failed; exitStatus
        // reports both.
        if (o.uid && !becomeUser(*o.uid, *o.uid))
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The parent's copy of the write end has to close, or reads would never see end-of-file once
    // the child is gone.
    writeEnd.reset();
    std::unique_ptr<HeldProcess> p(new HeldProcess);
    p->pid_ = pid;
    p->stdoutFd_ = std::move(output);
    if (o.waitForReady) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Collects output in 100 ms poll slices for up to 30 s until "ready\n" appears; text read
        // while waiting is not kept.
        while (got.find("ready\n") == std::string::npos) {
            pollfd pfd{p->stdoutFd_.get(), POLLIN, 0};
            if (std::chrono::steady_clock::now() > end || ::poll(&pfd, 1, 100) < 0) {
                if (why)
                    *why = "no ready line from " + program;
                return nullptr;
            }
            if (pfd.revents & (POLLIN | POLLHUP)) {
                char buf[256];
                const ssize_t n = ::read(p->stdoutFd_.get(), buf, sizeof buf);
                // 0 means the child closed its output. On every early return, p's destructor kills
                // and reaps the child.
                if (n <= 0) {
                    if (why)
                        *why = program + " ended before it was ready";
                    return nullptr;
                }
                got.append(buf, static_cast<size_t>(n));
            }
        }
    }
    return p;
}

std::unique_ptr<HeldProcess> HeldProcess::holder(std::vector<std::string> args,
                                                 std::optional<uid_t> uid) {
    // Everything else keeps its default: the holder program, and waiting for its ready line.
    Options o;
    o.args = std::move(args);
    o.uid = uid;
    std::string why;
    auto p = spawn(o, &why);
    if (!p)
        std::cerr << "[support] holder did not start: " << why << '\n';
    return p;
}

bool HeldProcess::alive() {
    if (reaped_)
        return false;
    // With WNOHANG, 0 means still running. ECHILD means the process was already reaped elsewhere;
    // it then counts as ended, and status_ keeps its last value.
    const pid_t w = ::waitpid(pid_, &status_, WNOHANG);
    if (w == pid_ || (w < 0 && errno == ECHILD)) {
        reaped_ = true;
        return false;
    }
    return true;
}

bool HeldProcess::waitGone(double seconds) {
    return waitFor(seconds, [&] { return !alive(); });
}

std::optional<int> HeldProcess::exitSignal() {
    // alive() reaps the process if it has just ended, so status_ is current before it is read.
    if (alive() || !WIFSIGNALED(status_))
        return std::nullopt;
    return WTERMSIG(status_);
}

std::optional<int> HeldProcess::exitStatus() {
    if (alive())
        return std::nullopt;
    if (WIFEXITED(status_))
        return WEXITSTATUS(status_);
    // For example, a process ended by SIGKILL gives -9.
    return WIFSIGNALED(status_) ? std::optional<int>(-WTERMSIG(status_)) : std::nullopt;
}

void HeldProcess::kill() {
    // SIGKILL cannot be caught, so the blocking waitpid returns once the process dies.
    if (alive()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
}

std::optional<std::string> HeldProcess::readLine(double seconds) {
    // One byte at a time, so nothing after the line is taken from the pipe.
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Polls in 100 ms slices until the deadline; EINTR just starts the next slice, and a partial
    // line is dropped on timeout.
    while (std::chrono::steady_clock::now() < end) {
        pollfd pfd{stdoutFd_.get(), POLLIN, 0};
        if (::poll(&pfd, 1, 100) < 0 && errno != EINTR)
            return std::nullopt;
        if (!(pfd.revents & (POLLIN | POLLHUP)))
            continue;
        char c = 0;
        const ssize_t n = ::read(stdoutFd_.get(), &c, 1);
        if (n <= 0)
            return std::nullopt;
        if (c == '\n')
            return line;
        line += c;
    }
    return std::nullopt;
}

bool HeldProcess::terminate(double seconds) {
    // An already reaped process counts as ended and gets no signal.
    if (!alive())
        return true;
    ::kill(pid_, SIGTERM);
    return waitGone(seconds);
}

HeldProcess::~HeldProcess() {
    kill();
}

uid_t otherUid() {
    return 65534;
}

bool forbidThreads() {
    // RLIMIT_NPROC does not bind root, so root first gives up its ids for otherUid(), which this
    // process cannot take back.
    if (::geteuid() == 0 && !becomeUser(otherUid(), otherUid()))
        return false;
    // With the limit at 0, creating a thread fails, and std::thread reports that by throwing
    // std::system_error.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0)
        return false;
    try {
        // If the thread starts anyway, the limit did not take effect.
        std::thread([] {}).join();
        return false;
    } catch (const std::system_error&) {
        return true;
    }
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overload gives an empty list for a missing or unreadable folder instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/quorvel-test-XXXXXX";
    // If mkdtemp fails, path_ stays empty and the destructor removes nothing.
    if (::mkdtemp(tmpl))
        path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty())
        fs::remove_all(path_, ec);
}

} // namespace quorvel::test
