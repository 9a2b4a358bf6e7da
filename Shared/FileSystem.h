#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>

namespace quorvel {

// Where a symbolic link points, read whole however long it is, or the errno readlink gave (in the
// system category).
struct LinkTarget {
    std::string path;
    std::error_code error;

    explicit operator bool() const { return !error; }
};

LinkTarget readLink(const std::string& link);
// The link `name` in the open folder `dir`: one readlinkat for any target that fits PATH_MAX, as
// the walks over /proc/<pid>/fd make it for every descriptor.
LinkTarget readLinkAt(int dir, const char* name);

// Replaces `file` with `bytes` so that a reader, even after a crash, finds the old content or the
// new, never a part: a hidden temporary file in the same folder, written with `mode` and synced,
// renamed over the file, and the folder synced so the rename lasts. The folder must exist. Empty
// when done; else the errno of the step that failed, and the temporary file is gone.
std::error_code replaceFile(const std::filesystem::path& file, std::string_view bytes, mode_t mode);

// Two rules for whether `path` lies in `folder`, both comparing whole components, so
// "/media/ab" is in neither "/media/a" nor "/media/a/"; every absolute path is in "/". Trailing
// slashes are not part of a path ("/media/a/" is "/media/a"); anything else is taken as written
// (normalize first), and an empty folder holds nothing.
// Strictly below: a path inside the folder, never the folder itself ("/media/a/b" for "/media/a").
bool isStrictlyBelow(std::string_view path, std::string_view folder);
// At or below: the folder itself too.
bool isAtOrBelow(std::string_view path, std::string_view folder);

// The type, device numbers, inode and size of the file `name` in the open folder `dir` (or
// AT_FDCWD), a link followed unless `flags` holds AT_SYMLINK_NOFOLLOW. Those never change, so no
// network or FUSE server is asked for fresh attributes, and no automount is set off. False with
// errno set when it cannot be looked at.
bool statAt(int dir, const char* name, struct statx& out, int flags = 0);

// Whether the kernel says the path is the root of a mount. False when it cannot tell (a kernel
// before 5.8, a path that is not there), and no automount is triggered.
bool isMountRoot(const std::string& path);

} // namespace quorvel
