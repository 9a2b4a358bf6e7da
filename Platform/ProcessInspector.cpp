#include "Platform/ProcessInspector.h"

#include "Shared/FileSystem.h"
#include "Shared/FileSystemFiles.h"
#include "Shared/ProcessFacts.h"
#include "Shared/ProcessFolder.h"
#include "Shared/Text.h"
#include "Shared/Utf8.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <linux/magic.h>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <tuple>
#include <unistd.h>
#include <unordered_map>

namespace fs = std::filesystem;

namespace quorvel {

namespace {

// The kernel keeps 15 bytes of a name. A name cut there is the start of the program file's name or
// of the name the program was started by (a script's name follows its interpreter's): the first of
// those it begins is the full name.
std::string fullName(const std::string& shortName, const std::optional<std::string>& exe,
                     const std::vector<std::string>& args) {
    constexpr size_t kernelLimit = 15;
    if (shortName.size() != kernelLimit)
        return shortName;
    const auto base = [](std::string_view path) {
        const size_t slash = path.rfind('/');
        return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    };
    std::vector<std::string> candidates;
    if (exe)
        candidates.push_back(base(*exe));
    for (size_t i = 0; i < args.size() && i < 2; ++i)
        candidates.push_back(base(args[i]));
    for (const auto& c : candidates)
        if (c.size() > shortName.size() && c.starts_with(shortName))
            return c;
    return shortName;
}

std::string dropLeadingMinus(std::string name) {
    if (!name.empty() && name.front() == '-')
        name.erase(0, 1);
    return name;
}

// key=value pairs of one [group] of an ini-style file (desktop entries, .flatpak-info).
std::unordered_map<std::string, std::string> iniGroup(const std::string& text,
                                                      std::string_view group) {
    std::unordered_map<std::string, std::string> values;
    std::istringstream in(text);
    std::string line;
    bool inGroup = false;
    while (std::getline(in, line)) {
        std::string t = trimmed(line);
        if (t.empty() || t.front() == '#')
            continue;
        if (t.front() == '[') {
            // Compared in place: building "[" + group + "]" trips GCC 12's -Wrestrict at -O3.
            inGroup = t.size() == group.size() + 2 && t.back() == ']' &&
                      std::string_view(t).substr(1, group.size()) == group;
            continue;
        }
        if (!inGroup)
            continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = trimmed(std::string_view(t).substr(0, eq));
        // The first value of a key counts; localized keys (Name[de]) are other keys.
        values.emplace(key, trimmed(std::string_view(t).substr(eq + 1)));
    }
    return values;
}

// Splits an Exec value into arguments: blanks separate, double quotes group, and inside quotes a
// backslash escapes the next character.
std::vector<std::string> splitExec(std::string_view exec) {
    std::vector<std::string> args;
    std::string current;
    bool inQuotes = false, any = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (inQuotes) {
            if (c == '\\' && i + 1 < exec.size()) {
                current.push_back(exec[++i]);
            } else if (c == '"') {
                inQuotes = false;
            } else {
                current.push_back(c);
            }
        } else if (c == '"') {
            inQuotes = true;
            any = true;
        } else if (c == ' ' || c == '\t') {
            if (any || !current.empty())
                args.push_back(std::move(current));
            current.clear();
            any = false;
        } else {
            current.push_back(c);
        }
    }
    if (any || !current.empty())
        args.push_back(std::move(current));
    return args;
}

bool isFieldCode(const std::string& arg) {
    return arg.size() == 2 && arg[0] == '%' &&
           std::string_view("fFuUdDnNickvm").find(arg[1]) != std::string_view::npos;
}

std::vector<std::string> searchPath() {
    std::vector<std::string> dirs;
    const char* path = std::getenv("PATH");
    std::string value = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::istringstream in(value);
    for (std::string dir; std::getline(in, dir, ':');)
        if (!dir.empty() && dir.front() == '/')
            dirs.push_back(dir);
    return dirs;
}

// What the stat line, the program file's link and the boot time say.
ProcessDetails basics(const ProcessFolder& process, const ProcessFacts::Stat& stat, uint32_t uid,
                      uint64_t bootTime) {
    ProcessDetails d;
    d.pid = process.pid();
    // The stat line carries the same name as the comm file, so that file is not read again.
    d.name = dropLeadingMinus(repairUtf8(stat.comm));
    if (auto exe = process.link("exe"))
        d.path = repairUtf8(exe.path);
    d.ppid = stat.ppid;
    d.uid = uid;
    d.startTime = ProcessFacts::startTimeFromTicks(bootTime, stat.startTicks, sysconf(_SC_CLK_TCK));
    d.startTicks = stat.startTicks;
    return d;
}

// Its threads, main thread first.
std::vector<int32_t> threadsOf(const ProcessFolder& process, const ProcessFacts::Stat& stat) {
    std::vector<int32_t> tids;
    if (stat.threads == 1) {
        tids.push_back(process.pid()); // the common case: no need to list the threads
        return tids;
    }
    process.forEachIn("task", [&](int, const char* entry) {
        if (auto tid = parseWhole<int32_t>(entry))
            tids.push_back(*tid);
        return true;
    });
    std::sort(tids.begin(), tids.end());
    return tids;
}

// The names of the children of every thread, main thread first; only the first
// ProcessInspector::maxChildren are looked at.
std::vector<std::string> childNames(const ProcessFolder& process, const ProcessFacts::Stat& stat,
                                    const std::string& procRoot) {
    std::vector<int32_t> children;
    for (int32_t tid : threadsOf(process, stat)) {
        auto text = process.read(("task/" + std::to_string(tid) + "/children").c_str());
        if (!text)
            continue;
        std::istringstream in(*text);
        for (std::string word; children.size() < ProcessInspector::maxChildren && in >> word;)
            if (auto child = parseWhole<int32_t>(word))
                children.push_back(*child);
        if (children.size() >= ProcessInspector::maxChildren)
            break;
    }
    std::vector<std::string> names;
    for (int32_t child : children) {
        std::string name = dropLeadingMinus(ProcessFacts::name(child, procRoot).value_or(""));
        if (!name.empty())
            names.push_back(std::move(name));
    }
    return names;
}

// The arguments it was started with: the NUL-separated strings of its cmdline, the last NUL left
// out.
std::vector<std::string> arguments(const ProcessFolder& process) {
    std::vector<std::string> args;
    const auto cmdline = process.readRecord("cmdline");
    if (!cmdline || cmdline->empty())
        return args;
    std::string_view rest(*cmdline);
    if (rest.back() == '\0')
        rest.remove_suffix(1);
    for (;;) {
        const size_t zero = rest.find('\0');
        args.push_back(repairUtf8(rest.substr(0, zero)));
        if (zero == std::string_view::npos)
            return args;
        rest.remove_prefix(zero + 1);
    }
}

// Where its standard streams lead: whether it has a terminal, and whether closing it can cut its
// output short. Another user's descriptors cannot be read; then nothing is known.
std::vector<std::string> standardStreams(const ProcessFolder& process) {
    std::vector<std::string> streams;
    bool anyRead = false;
    for (const char* fd : {"fd/0", "fd/1", "fd/2"}) {
        const auto target = process.link(fd);
        anyRead = anyRead || target || target.error == std::errc::no_such_file_or_directory;
        streams.push_back(target ? repairUtf8(target.path) : std::string());
    }
    if (!anyRead)
        streams.clear();
    return streams;
}

// The Flatpak id of a sandboxed app: from the sandbox's own file, else, for a program run from
// /app (only then is the environment worth reading), from its environment.
std::optional<std::string> flatpakId(const ProcessFolder& process,
                                     const std::optional<std::string>& program) {
    std::optional<std::string> id;
    if (auto info = process.read("root/.flatpak-info")) {
        auto values = iniGroup(*info, "Application");
        if (!values["name"].empty())
            id = values["name"];
    } else if (auto env = program && program->starts_with("/app/") ? process.read("environ")
                                                                   : std::nullopt) {
        std::string_view rest(*env);
        while (!rest.empty()) {
            const size_t zero = rest.find('\0');
            const std::string_view entry = rest.substr(0, zero);
            if (entry.starts_with("FLATPAK_ID=") && entry.size() > 11)
                id = std::string(entry.substr(11));
            if (zero == std::string_view::npos)
                break;
            rest.remove_prefix(zero + 1);
        }
    }
    return id;
}

} // namespace

std::vector<LsofProcess>
ProcessInspector::filesOnFileSystems(const std::vector<FileSystemPlaces>& places) const {
    return FileSystemFiles::find(places, procRoot_);
}

// The desktop entries of the configured folders: by file id, and by the executable their Exec
// line starts (resolved through PATH and symbolic links, as /proc/<pid>/exe reports it).
class ProcessInspector::DesktopIndex {
public:
    struct Entry {
        std::string id;
        std::string name;
    };

    explicit DesktopIndex(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}

    void warm() const { load(); }

    const Entry* byId(const std::string& id) const {
        load();
        auto it = byId_.find(id);
        return it == byId_.end() ? nullptr : &it->second;
    }
    const Entry* byExecutable(const std::string& path) const {
        load();
        auto it = byExe_.find(path);
        return it == byExe_.end() ? nullptr : &it->second.entry;
    }

private:
    struct Candidate {
        Entry entry;
        size_t extraArgs = 0;
    };

    void load() const {
        std::call_once(once_, [this] { build(); });
    }

    void build() const {
        std::unordered_map<std::string, bool> seen; // file ids already decided by a folder
        const auto pathDirs = searchPath();
        for (const auto& dir : dirs_) {
            std::error_code ec;
            fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied,
                                                ec),
                end;
            std::vector<fs::path> files;
            for (; !ec && it != end; it.increment(ec))
                if (it->path().extension() == ".desktop")
                    files.push_back(it->path());
            std::sort(files.begin(), files.end());
            for (const auto& file : files) {
                std::string id = fs::relative(file, dir).replace_extension().string();
                std::replace(id.begin(), id.end(), '/', '-');
                if (!seen.emplace(id, true).second)
                    continue; // an earlier folder overrides this one
                add(id, file.string(), pathDirs);
            }
        }
    }

    void add(const std::string& id, const std::string& file,
             const std::vector<std::string>& pathDirs) const {
        auto text = readFile(file);
        if (!text)
            return;
        auto values = iniGroup(*text, "Desktop Entry");
        if (values["Type"] != "Application" || values["Hidden"] == "true")
            return;
        Entry entry{id, repairUtf8(values["Name"])};
        byId_.emplace(id, entry);

        auto args = splitExec(values["Exec"]);
        size_t i = 0;
        // "env VAR=value ... program": the program is what runs.
        if (i < args.size() && (args[i] == "env" || args[i] == "/usr/bin/env")) {
            ++i;
            while (i < args.size() && args[i].find('=') != std::string::npos)
                ++i;
        }
        if (i >= args.size() || args[i].empty())
            return;
        const std::string program = args[i];
        size_t extra = 0;
        for (size_t j = i + 1; j < args.size(); ++j) {
            if (isFieldCode(args[j]))
                continue;
            // A non-option argument (a script, a subcommand) means the program runs something
            // else, so its executable does not identify this entry.
            if (args[j].empty() || args[j].front() != '-')
                return;
            ++extra;
        }
        std::vector<std::string> paths;
        if (program.front() == '/') {
            paths.push_back(program);
        } else if (program.find('/') == std::string::npos) {
            for (const auto& dir : pathDirs) {
                std::string candidate = dir + "/" + program;
                if (access(candidate.c_str(), X_OK) == 0) {
                    paths.push_back(candidate);
                    break;
                }
            }
        }
        for (const auto& path : std::vector<std::string>(paths)) {
            std::error_code ec;
            auto real = fs::canonical(path, ec);
            if (!ec && real.string() != path)
                paths.push_back(real.string());
        }
        Candidate candidate{entry, extra};
        for (const auto& path : paths) {
            auto [it, inserted] = byExe_.emplace(path, candidate);
            // Several entries start the same program: the plainest one names it.
            if (!inserted && rank(candidate) < rank(it->second))
                it->second = candidate;
        }
    }

    static std::tuple<size_t, size_t, std::string> rank(const Candidate& c) {
        return std::make_tuple(c.extraArgs, c.entry.id.size(), c.entry.id);
    }

    std::vector<std::string> dirs_;
    mutable std::once_flag once_;
    mutable std::unordered_map<std::string, Entry> byId_;
    mutable std::unordered_map<std::string, Candidate> byExe_;
};

ProcessInspector::ProcessInspector(std::string procRoot,
                                   std::optional<std::vector<std::string>> desktopDirs)
    : procRoot_(std::move(procRoot)),
      desktopDirs_(desktopDirs ? std::move(*desktopDirs) : defaultDesktopDirs()),
      index_(std::make_unique<DesktopIndex>(desktopDirs_)), kernelProc_([this] {
          struct statfs fs {};
          return ::statfs(procRoot_.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
      }()) {}

ProcessInspector::~ProcessInspector() = default;

void ProcessInspector::prepare() const {
    // Read once per process (the kernel builds that file afresh with every CPU's counters).
    ProcessFacts::bootTime(procRoot_);
    desktopIndex().warm();
}

const ProcessInspector::DesktopIndex& ProcessInspector::desktopIndex() const {
    return *index_;
}

std::vector<std::string> ProcessInspector::defaultDesktopDirs() {
    std::vector<std::string> dirs;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (dataHome && *dataHome == '/')
        dirs.push_back(std::string(dataHome) + "/applications");
    else if (home && *home == '/')
        dirs.push_back(std::string(home) + "/.local/share/applications");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::istringstream in(dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share");
    for (std::string dir; std::getline(in, dir, ':');)
        if (!dir.empty() && dir.front() == '/')
            dirs.push_back(dir + "/applications");
    return dirs;
}

std::optional<int32_t> ProcessInspector::parentOf(int32_t pid) const {
    return ProcessFacts::parentPid(pid, procRoot_);
}

std::optional<ProcessFacts::Stat> ProcessInspector::stat(int32_t pid) const {
    return ProcessFacts::readStat(pid, procRoot_);
}

std::optional<std::string> ProcessInspector::fileTarget(int32_t pid, std::string_view fd) const {
    return FileSystemFiles::linkTarget(procRoot_, pid, fd);
}

std::optional<ProcessDetails> ProcessInspector::details(int32_t pid) const {
    // Every file is read relative to the process's folder: the path to it is walked once rather
    // than for each file (a scan reads ten for each holder).
    const auto process = ProcessFolder::open(procRoot_, pid);
    if (!process)
        return std::nullopt; // gone (or not a process)
    // Taken before the stat line, so a process that ends meanwhile is found gone there.
    const auto uid = effectiveUid(*process);
    const auto stat = ProcessFacts::readStat(*process);
    const auto boot = ProcessFacts::bootTime(procRoot_);
    if (!stat || !uid || !boot)
        return std::nullopt; // gone (or not a process)

    ProcessDetails d = basics(*process, *stat, *uid, *boot);
    d.childNames = childNames(*process, *stat, procRoot_);
    d.args = arguments(*process);
    d.name = fullName(d.name, d.path, d.args);
    d.standardStreams = standardStreams(*process);
    addApplication(*process, d);
    return d;
}

std::optional<uint32_t> ProcessInspector::effectiveUid(const ProcessFolder& process) const {
    // The kernel gives a process's folder its effective uid as owner, which costs a tenth of
    // reading the status file (ps reads it so too); a copy of /proc says it only in that file.
    if (!kernelProc_)
        return ProcessFacts::effectiveUid(process);
    struct stat st {};
    if (::fstat(process.fd(), &st) != 0)
        return std::nullopt;
    return st.st_uid;
}

void ProcessInspector::addApplication(const ProcessFolder& process, ProcessDetails& d) const {
    std::optional<std::string> sandboxId = flatpakId(process, d.path);
    const DesktopIndex::Entry* entry = nullptr;
    if (sandboxId) {
        entry = desktopIndex().byId(*sandboxId);
    } else if (d.path && d.path->starts_with("/snap/")) {
        std::string_view rest = std::string_view(*d.path).substr(6);
        size_t slash = rest.find('/');
        if (slash != std::string_view::npos && slash > 0) {
            sandboxId = std::string(rest.substr(0, slash));
            // snapd names a snap's entries <snap>_<app>.desktop.
            entry = desktopIndex().byId(*sandboxId + "_" + *sandboxId);
            if (!entry)
                entry = desktopIndex().byId(*sandboxId);
        }
    } else if (d.path) {
        entry = desktopIndex().byExecutable(*d.path);
    }
    // A sandboxed app is known by its Flatpak or Snap id, anything else by its entry's file id.
    if (entry)
        d.appName = entry->name;
    if (sandboxId)
        d.bundleID = repairUtf8(*sandboxId);
    else if (entry)
        d.bundleID = entry->id;
}

} // namespace quorvel
