// quorvel-index: switches the desktop indexer (Tracker) for one mounted drive, the way the helper
// needs it. Tracker skips every folder that holds a file named ".trackerignore", so a marker at
// the drive's root keeps the whole drive out of the index, and the setting travels with the drive.
//   quorvel-index -i on|off MOUNT   switch indexing on (remove the marker) or off (create it)
//   quorvel-index -s MOUNT          print "MOUNT: Indexing enabled." or "... disabled."
// Every answer is one line, so the helper's log keeps one line per event. Only mount points of
// removable drives are accepted, and only a regular marker file (or none) is acted on.
#include "Shared/HelperPolicy.h"
#include "Shared/UniqueFd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* marker = ".trackerignore";

int usage() {
    std::fprintf(stderr, "usage: quorvel-index -i on|off MOUNT\n       quorvel-index -s MOUNT\n");
    return 2;
}

int fail(const std::string& mount, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", mount.c_str(), what.c_str());
    return 1;
}

void report(const std::string& mount, bool enabled) {
    std::printf("%s: Indexing %s.\n", mount.c_str(), enabled ? "enabled" : "disabled");
}

enum class Marker { absent, regular, other, unreadable };

// What the marker is, looked at without opening it for reading or writing (O_PATH), so a FIFO or
// a device node planted on the drive is never opened and cannot stall or trigger anything.
Marker markerKind(int root) {
    const quorvel::UniqueFd fd(::openat(root, marker, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT ? Marker::absent : Marker::unreadable;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Marker::unreadable;
    return S_ISREG(st.st_mode) ? Marker::regular : Marker::other;
}

std::string notRegular() {
    return std::string(marker) + " is not a regular file";
}

} // namespace

int main(int argc, char** argv) {
    std::string verb, value, mount;
    if (argc == 3 && std::strcmp(argv[1], "-s") == 0) {
        verb = "-s";
        mount = argv[2];
    } else if (argc == 4 && std::strcmp(argv[1], "-i") == 0 &&
               (std::strcmp(argv[2], "on") == 0 || std::strcmp(argv[2], "off") == 0)) {
        verb = "-i";
        value = argv[2];
        mount = argv[3];
    } else {
        return usage();
    }

    if (!quorvel::HelperPolicy::isPlausibleMountPath(mount))
        return fail(mount, "not a mounted drive");
    // Everything below works relative to the drive's root folder, opened without following a
    // link, so a link planted on the drive cannot send a write elsewhere; and it is that open
    // folder that must be the drive's root, so an unmount after the check cannot leave the
    // marker in the empty folder below.
    const quorvel::UniqueFd rootFd(
        ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootFd)
        return fail(mount, errno == ENOENT ? "not a mounted drive" : std::strerror(errno));
    const int root = rootFd.get();
    if (!quorvel::HelperPolicy::isOpenMountPoint(root, mount))
        return fail(mount, "not a mounted drive");

    // Only a regular marker file (or none) is acted on; anything else is a clear failure.
    int status = 0;
    const Marker found = markerKind(root);
    if (found == Marker::other) {
        status = fail(mount, notRegular());
    } else if (found == Marker::unreadable) {
        status = fail(mount, std::string("cannot inspect ") + marker + ": " + std::strerror(errno));
    } else if (verb == "-s") {
        report(mount, found == Marker::absent);
    } else if (value == "off") {
        if (found == Marker::regular) {
            report(mount, false);
        } else {
            // O_EXCL: never opens what appeared in the meantime, whatever kind of file it is.
            const quorvel::UniqueFd fd(
                ::openat(root, marker,
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
            if (!fd)
                status = fail(mount,
                              std::string("cannot write ") + marker + ": " + std::strerror(errno));
            else
                report(mount, false);
        }
    } else {
        if (found == Marker::regular && ::unlinkat(root, marker, 0) != 0 && errno != ENOENT)
            status =
                fail(mount, std::string("cannot remove ") + marker + ": " + std::strerror(errno));
        else
            report(mount, true);
    }
    return status;
}
