#pragma once

#include "Platform/ProcessInspecting.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class ProcessFolder;

// Reads process facts from /proc. The desktop identity of a program (Flatpak or Snap id, or the
// desktop entry whose Exec names its executable) comes from an index of the desktop-entry folders
// that is built on first use and kept for the life of the inspector.
class ProcessInspector : public ProcessInspecting {
public:
    // desktopDirs: folders that hold .desktop files, most important first; absent means the XDG
    // data dirs' "applications" folders.
    explicit ProcessInspector(std::string procRoot = "/proc",
                              std::optional<std::vector<std::string>> desktopDirs = std::nullopt);
    ~ProcessInspector() override;

    std::optional<ProcessDetails> details(int32_t pid) const override;
    // Builds the desktop-entry index.
    void prepare() const override;
    // /proc/<pid>/stat alone.
    std::optional<ProcessFacts::Stat> stat(int32_t pid) const override;
    // The link of /proc/<pid>/fd/<n>, cwd, root or exe.
    std::optional<std::string> fileTarget(int32_t pid, std::string_view fd) const override;
    std::vector<LsofProcess>
    filesOnFileSystems(const std::vector<FileSystemPlaces>& places) const override;

    // $XDG_DATA_HOME/applications, then <dir>/applications for each of $XDG_DATA_DIRS (with the
    // usual defaults when unset).
    static std::vector<std::string> defaultDesktopDirs();

    // Children read per process; more are not looked at.
    static constexpr size_t maxChildren = 512;

protected:
    // Only the stat line: an ancestry walk needs no desktop identity.
    std::optional<int32_t> parentOf(int32_t pid) const override;

private:
    class DesktopIndex;
    const DesktopIndex& desktopIndex() const;
    std::optional<uint32_t> effectiveUid(const ProcessFolder& process) const;
    // Which application the process belongs to: its Flatpak or Snap id, or the desktop entry
    // that starts its executable.
    void addApplication(const ProcessFolder& process, ProcessDetails& details) const;

    std::string procRoot_;
    std::vector<std::string> desktopDirs_;
    std::unique_ptr<DesktopIndex> index_;
    bool kernelProc_; // procRoot_ is the kernel's own /proc, not a copy
};

} // namespace quorvel
