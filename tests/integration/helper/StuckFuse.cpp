/*
 * Mounts a FUSE file system on the given folder and serves it from a thread of its own, so that a
 * look-up of "stuck" never finishes. mount opens /dev/fuse, passes that descriptor to mount(2)
 * through the "fd=" option, then starts serve on the new object. serve polls the device every 100
 * ms and answers each request it can: init, the root's attributes, statfs, ENOENT for other names
 * and ENOSYS for the rest. The test thread and the server share only the atomics stop_ and
 * unanswered_. The destructor must stop and join the thread before it closes the descriptor and
 * unmounts.
 */
#include "tests/integration/helper/StuckFuse.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorvel::test {

namespace {

// Builds one message of header and body. The kernel wants a negative errno in error, with 0
// meaning success, so len counts both parts: an ENOENT reply with no body is a 16-byte header
// alone.
void reply(int fd, uint64_t unique, int error, const void* body = nullptr, size_t size = 0) {
    fuse_out_header header{};
    header.len = static_cast<uint32_t>(sizeof header + size);
    header.error = -error;
    header.unique = unique;
    std::vector<char> out(sizeof header + size);
    std::memcpy(out.data(), &header, sizeof header);
    if (size)
        std::memcpy(out.data() + sizeof header, body, size);
    // Header and body go out in a single write because the device takes each reply as one whole
    // write.
    [[maybe_unused]] const auto written = ::write(fd, out.data(), out.size());
}

fuse_attr rootAttributes() {
    fuse_attr attr{};
    attr.ino = FUSE_ROOT_ID;
    attr.mode = S_IFDIR | 0755;
    attr.nlink = 2;
    attr.blksize = 4096;
    return attr;
}

} // namespace

std::unique_ptr<StuckFuse> StuckFuse::mount(const std::string& mountPoint, std::string* why) {
    // strerror(errno) is read when fail is called, so fail must run straight after the call that
    // failed.
    const auto fail = [&](const std::string& reason) -> std::unique_ptr<StuckFuse> {
        if (why)
            *why = reason + ": " + std::strerror(errno);
        return nullptr;
    };
    std::unique_ptr<StuckFuse> fuse(new StuckFuse);
    std::error_code ec;
    // A failure here is left to show up as the mount failing.
    std::filesystem::create_directories(mountPoint, ec);
    fuse->mountPoint_ = mountPoint;
    fuse->fd_.reset(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!fuse->fd_)
        return fail("/dev/fuse");
    // rootmode gives the root's file type as a directory, and allow_other lets processes of other
    // users reach the mount.
    const std::string options = "fd=" + std::to_string(fuse->fd_.get()) +
                                ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("quorvel-stuck", mountPoint.c_str(), "fuse.quorvel-stuck", MS_NOSUID | MS_NODEV,
                options.c_str()) != 0)
        return fail("mount " + mountPoint);
    // Set only after a successful mount, so the destructor of a failed object skips unmounting.
    fuse->mounted_ = true;
    // The raw pointer stays valid because the destructor joins this thread before any member is
    // destroyed.
    fuse->server_ = std::thread([raw = fuse.get()] { raw->serve(); });
    return fuse;
}

void StuckFuse::serve() {
    std::vector<char> buffer(1 << 17);
    while (!stop_) {
        pollfd p{fd_.get(), POLLIN, 0};
        // The 100 ms timeout lets the loop see stop_ even when no request comes.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT))
                continue;
            return; // the connection ended
        }
        fuse_in_header in{};
        std::memcpy(&in, buffer.data(), sizeof in);
        const char* body = buffer.data() + sizeof in;
        switch (in.opcode) {
        case FUSE_INIT: {
            fuse_init_in asked{};
            // Copies no more than arrived, so a shorter init body leaves the rest of asked zero.
            std::memcpy(&asked, body, std::min(sizeof asked, size_t(n) - sizeof in));
            fuse_init_out init{};
            init.major = FUSE_KERNEL_VERSION;
            init.minor = std::min<uint32_t>(asked.minor, FUSE_KERNEL_MINOR_VERSION);
            init.max_write = 4096;
            init.time_gran = 1;
            reply(fd_.get(), in.unique, 0, &init, sizeof init);
            break;
        }
        case FUSE_GETATTR: {
            fuse_attr_out out{};
            out.attr = rootAttributes();
            reply(fd_.get(), in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_LOOKUP:
            // A look-up's body is the null-terminated name it asks for.
            if (std::strcmp(body, "stuck") == 0)
                ++unanswered_; // taken, never answered
            else
                reply(fd_.get(), in.unique, ENOENT);
            break;
        case FUSE_STATFS: {
            fuse_statfs_out out{};
            out.st.bsize = out.st.frsize = 4096;
            out.st.namelen = 255;
            reply(fd_.get(), in.unique, 0, &out, sizeof out);
            break;
        }
        // Forgets take no reply; interrupts are left unanswered so the stuck look-up stays stuck.
        case FUSE_INTERRUPT: // of the stuck look up: not answered either
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
            break;
        default:
            reply(fd_.get(), in.unique, ENOSYS);
        }
    }
}

StuckFuse::~StuckFuse() {
    // The order matters. serve sees stop_ within one poll timeout and the join waits for it. Only
    // then is the descriptor closed, which fails the held look-up so that the unmount can go
    // through.
    stop_ = true;
    if (server_.joinable())
        server_.join();
    // The last descriptor of the connection ends it: every request still waiting fails.
    fd_.reset();
    // A plain unmount fails while the mount is busy; the lazy detach then takes it off anyway.
    if (mounted_ && ::umount2(mountPoint_.c_str(), 0) != 0)
        ::umount2(mountPoint_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove(mountPoint_, ec);
}

} // namespace quorvel::test
