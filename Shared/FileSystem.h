#pragma once

#include <filesystem>
#include <string>
#include <string_view>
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

// Whether `path` lies inside `folder`, compared as paths by whole components: "/media/a/b" is
// below "/media/a" and "/media/a/" but neither "/media/a" itself nor "/media/ab" is; every other
// absolute path is below "/". Both are taken as written (normalize them first).
bool isBelow(std::string_view path, std::string_view folder);

// Whether the kernel says the path is the root of a mount. False when it cannot tell (a kernel
// before 5.8, a path that is not there), and no automount is triggered.
bool isMountRoot(const std::string& path);

} // namespace quorvel
