/*
 * Shared helpers over POSIX and Linux calls: reading a symbolic link's target at any length,
 * replacing a file's content atomically and durably, comparing paths by whole components, and
 * statx lookups that set off no automount and ask no server for fresh attributes. Failures come
 * back as errno-based error codes or as false.
 */
#include "Shared/FileSystem.h"

#include "Shared/Text.h"
#include "Shared/UniqueFd.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {

namespace {

// errno as an error code; EIO where a call failed without setting it (a write of nothing).
std::error_code lastError() {
    return {errno ? errno : EIO, std::system_category()};
}

// `read(buffer, size)` is readlink or readlinkat. A result that fills the buffer may have been cut
// short, so it is read again with twice the room.
template <class Read> LinkTarget readWhole(Read read) {
    char first[PATH_MAX];
    // Most targets fit PATH_MAX, so they cost one call and no heap buffer; readlink adds no
    // terminating zero, so n alone bounds the copy.
    ssize_t n = read(first, sizeof first);
    if (n < 0)
        return {{}, lastError()};
    if (static_cast<size_t>(n) < sizeof first)
        return {std::string(first, static_cast<size_t>(n)), {}};
    // Example: a target of exactly PATH_MAX bytes fills `first`, so it is read again with twice
    // that room, returns fewer bytes and is cut to that length; each further full read doubles the
    // room again.
    std::string target(2 * sizeof first, '\0');
    for (;;) {
        n = read(target.data(), target.size());
        if (n < 0)
            return {{}, lastError()};
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return {std::move(target), {}};
        }
        target.resize(2 * target.size());
    }
}

} // namespace

LinkTarget readLink(const std::string& link) {
    return readWhole(
        [&](char* buffer, size_t size) { return ::readlink(link.c_str(), buffer, size); });
}

LinkTarget readLinkAt(int dir, const char* name) {
    return readWhole(
        [&](char* buffer, size_t size) { return ::readlinkat(dir, name, buffer, size); });
}

std::error_code replaceFile(const std::filesystem::path& file, std::string_view bytes,
                            mode_t mode) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    // A bare name such as "state" has no parent, so the temporary file is "./.state.XXXXXX";
    // mkostemp replaces the six X's, which must end the template.
    std::string temp = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    errno = 0;
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd)
        return lastError();
    std::error_code error;
    if (::fchmod(fd.get(), mode) != 0 || !writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0)
        error = lastError();
    // A failing close counts only when no earlier step failed, so the first error is the one
    // returned.
    if (const int closed = fd.close(); closed != 0 && !error)
        error = {closed, std::system_category()};
    if (!error && ::rename(temp.c_str(), file.c_str()) != 0)
        error = lastError();
    if (error) {
        ::unlink(temp.c_str());
        return error;
    }
    // The rename is only lasting once the folder that records it is on disk.
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return lastError();
    if (::fsync(dir.get()) != 0 &&
        errno != EINVAL) // EINVAL: a file system that cannot sync folders
        error = lastError();
    return error;
}

namespace {

std::string_view withoutTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

} // namespace

// Example: folder "/media/a/" trims to "/media/a"; "/media/a/b" matches because the byte after the
// prefix is '/', "/media/ab" fails on 'b', and "/media/a//" trims to the folder itself. A folder
// of "///" trims to "/", which holds every absolute path.
bool isAtOrBelow(std::string_view path, std::string_view folder) {
    folder = withoutTrailingSlashes(folder);
    if (folder.empty())
        return false;
    if (folder == "/")
        return path.starts_with('/');
    path = withoutTrailingSlashes(path);
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

bool isStrictlyBelow(std::string_view path, std::string_view folder) {
    return isAtOrBelow(path, folder) &&
           withoutTrailingSlashes(path) != withoutTrailingSlashes(folder);
}

bool statAt(int dir, const char* name, struct statx& out, int flags) {
    return ::statx(dir, name, flags | AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT,
                   STATX_TYPE | STATX_INO | STATX_SIZE, &out) == 0;
}

// A kernel that does not report the mount-root flag leaves it out of stx_attributes_mask, and that
// case reads as false, never as a root.
bool isMountRoot(const std::string& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_TYPE, &st) != 0)
        return false;
    return (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

} // namespace quorvel
