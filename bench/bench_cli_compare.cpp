// Whole-process cost of the command line against the system tool that does the same job, on real
// loop drives (root; by hand or through run.sh, never in the test suite):
//   scan   `Quorvel --cli scan <mount>` against `lsof -w -n -P -F pcRuftaGn -- <mount>`, one drive
//          held by N processes (each with its working folder and three open files there);
//   list   `Quorvel --cli list` against `lsblk -J`, with D drives mounted;
//   eject  `Quorvel --cli eject <mount>` against `umount <mount>` then `losetup -d <device>`, each
//          on a fresh, free drive.
// The two commands of a pair run back to back, their order alternating from pair to pair; each
// pair gives one ratio (Quorvel / tool). Prints a Markdown table of the medians and the ratios'
// minimum, median and maximum.
//
//   bench_cli_compare [--pairs P] scan [N ...]    (defaults: 11 pairs; N = 10 100 500 2000)
//   bench_cli_compare [--pairs P] list [D ...]    (D = 1 8 32)
//   bench_cli_compare [--pairs P] eject

#include "Shared/Subprocess.h"
#include "Shared/UniqueFd.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using quorvel::test::HeldProcess;
using quorvel::test::LoopDrive;
using quorvel::test::LoopDriveOptions;
using Command = std::vector<std::string>;

struct Sample {
    double wallMs = 0;
    int status = -1;
    std::string out;
};

// Runs a program with its output captured and standard error discarded; times it from spawn to
// reaping. `descriptorLimit` above 0 lowers its open-file limit right after the spawn, as Quorvel
// does for its lsof.
Sample measure(const Command& argv, rlim_t descriptorLimit = 0) {
    Sample s;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return s;
    quorvel::UniqueFd output(fds[0]);
    quorvel::UniqueFd writeEnd(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> cargv;
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    writeEnd.reset(); // the child's copy alone keeps the pipe open
    if (spawned != 0)
        return s;
    if (descriptorLimit > 0)
        quorvel::Subprocess::lowerDescriptorLimit(pid, descriptorLimit);
    char buffer[65536];
    for (ssize_t n; (n = ::read(output.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        s.out.append(buffer, static_cast<size_t>(n));
    }
    output.reset(); // a child still writing after a failed read is not left blocked
    int status = 0;
    ::waitpid(pid, &status, 0);
    s.wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return s;
}

// Several commands run one after the other, timed together.
Sample measureAll(const std::vector<Command>& commands) {
    Sample all;
    all.status = 0;
    for (const auto& c : commands) {
        const Sample s = measure(c);
        all.wallMs += s.wallMs;
        all.out += s.out;
        if (s.status != 0)
            all.status = s.status;
    }
    return all;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n == 0)
        return {};
    const double mid = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {values.front(), mid, values.back()};
}

size_t countLines(const std::string& text, char firstChar = 0) {
    size_t n = 0;
    for (size_t at = 0; at < text.size();) {
        if (!firstChar || text[at] == firstChar)
            ++n;
        const size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return n;
}

struct Pair {
    Sample quorvel, tool;
};

struct Row {
    std::string size;
    Spread quorvel, tool, ratio;
    std::string seen; // what each command found, as a check that both did the same job
};

// Runs `pairs` interleaved pairs; `one` runs one pair given which command goes first.
std::optional<Row> pairs(int count, const std::function<std::optional<Pair>(bool)>& one) {
    std::vector<double> q, t, r;
    Row row;
    for (int i = 0; i < count; ++i) {
        const auto p = one(i % 2 == 0);
        if (!p)
            return std::nullopt;
        q.push_back(p->quorvel.wallMs);
        t.push_back(p->tool.wallMs);
        r.push_back(p->quorvel.wallMs / p->tool.wallMs);
    }
    row.quorvel = spread(q);
    row.tool = spread(t);
    row.ratio = spread(r);
    return row;
}

std::optional<Pair> runPair(const Command& quorvel, const Command& tool, bool quorvelFirst) {
    Pair p;
    if (quorvelFirst) {
        p.quorvel = measure(quorvel);
        p.tool = measure(tool);
    } else {
        p.tool = measure(tool);
        p.quorvel = measure(quorvel);
    }
    return p;
}

void printTable(const char* title, const char* sizeName, const char* toolName, const char* goal,
                const std::vector<Row>& rows, int count) {
    std::printf("%s, %d interleaved pairs (%ld cores)\n\n", title, count,
                ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("| %s | %s (ms, median) | Quorvel (ms, median) | ratio min | ratio median | ratio "
                "max | goal | found (tool / Quorvel) |\n",
                sizeName, toolName);
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---|\n");
    for (const auto& r : rows)
        std::printf("| %s | %.1f | %.1f | %.2f | %.2f | %.2f | %s | %s |\n", r.size.c_str(),
                    r.tool.median, r.quorvel.median, r.ratio.min, r.ratio.median, r.ratio.max, goal,
                    r.seen.c_str());
    std::printf("\n");
}

// Labels and mount paths of this run alone, so two runs never meet on a mount path.
std::string runTag() {
    return "QB" + std::to_string(::getpid());
}

std::unique_ptr<LoopDrive> makeDrive(const std::string& label) {
    std::string why;
    auto drive = LoopDrive::create({.labels = {label}, .sizeMiB = 16}, &why);
    if (!drive)
        std::fprintf(stderr, "no drive %s: %s\n", label.c_str(), why.c_str());
    return drive;
}

const std::string& quorvelProgram() {
    static const std::string program = quorvel::test::binDir() + "/Quorvel";
    return program;
}

int benchScan(int count, std::vector<int> sizes) {
    if (sizes.empty())
        sizes = {10, 100, 500, 2000};
    std::sort(sizes.begin(), sizes.end());
    std::string why;
    auto drive = LoopDrive::create({.labels = {runTag() + "S"}, .sizeMiB = 32}, &why);
    if (!drive) {
        std::fprintf(stderr, "no drive: %s\n", why.c_str());
        return 1;
    }
    const std::string mount = drive->mountPaths().at(0);
    std::vector<std::string> files;
    for (const char* name : {"Photos/IMG_0001.JPG", "Music/track 01.flac", "Documents/notes.txt"})
        files.push_back(drive->makeFile(name));
    const Command scan = {quorvelProgram(), "--cli", "scan", mount};
    const Command lsof = {"/usr/bin/lsof", "-w", "-n", "-P", "-F", "pcRuftaGn", "--", mount};

    // lsof's forking helper closes every descriptor up to the limit, so lsof is also timed under
    // the limit Quorvel gives it: the comparison of the scan's own work.
    constexpr rlim_t limitedFiles = 1024;
    std::vector<std::unique_ptr<HeldProcess>> holders;
    std::vector<Row> rows, limitedRows;
    for (const int n : sizes) {
        while (static_cast<int>(holders.size()) < n) {
            auto held = HeldProcess::holder(
                {"--read", files[0], "--read", files[1], "--read", files[2], "--cwd", mount});
            if (!held) {
                std::fprintf(stderr, "could not start holder %zu\n", holders.size() + 1);
                return 1;
            }
            holders.push_back(std::move(held));
        }
        measure(lsof); // warms the caches
        measure(scan);
        // Each round runs Quorvel, lsof as typed and lsof under Quorvel's limit, in turn first.
        std::vector<double> q, t, tl, r, rl;
        size_t lsofProcesses = 0, quorvelRows = 0;
        for (int i = 0; i < count; ++i) {
            Sample samples[3];
            for (int k = 0; k < 3; ++k) {
                const int which = (i + k) % 3;
                samples[which] = which == 0   ? measure(scan)
                                 : which == 1 ? measure(lsof)
                                              : measure(lsof, limitedFiles);
            }
            if (samples[0].status != 0) {
                std::fprintf(stderr, "Quorvel --cli scan exited with %d\n", samples[0].status);
                return 1;
            }
            lsofProcesses = countLines(samples[1].out, 'p');
            quorvelRows = countLines(samples[0].out) - countLines(samples[0].out, '#');
            if (countLines(samples[2].out, 'p') != lsofProcesses) {
                std::fprintf(stderr, "lsof under the limit found another set of processes\n");
                return 1;
            }
            q.push_back(samples[0].wallMs);
            t.push_back(samples[1].wallMs);
            tl.push_back(samples[2].wallMs);
            r.push_back(samples[0].wallMs / samples[1].wallMs);
            rl.push_back(samples[0].wallMs / samples[2].wallMs);
        }
        const std::string seen =
            std::to_string(lsofProcesses) + " / " + std::to_string(quorvelRows);
        rows.push_back({std::to_string(n), spread(q), spread(t), spread(r), seen});
        limitedRows.push_back({std::to_string(n), spread(q), spread(tl), spread(rl), seen});
        std::fprintf(stderr, "scan N=%d done\n", n);
    }
    printTable("Holder scan of one loop drive held by N processes", "N", "lsof",
               "≤ 1.2 at 10, ≤ 1.1 from 100", rows, count);
    printTable("The same scans against lsof under the open-file limit Quorvel runs it with (1024)",
               "N", "lsof, limit 1024", "-", limitedRows, count);
    return 0;
}

int benchList(int count, std::vector<int> sizes) {
    if (sizes.empty())
        sizes = {1, 8, 32};
    std::sort(sizes.begin(), sizes.end());
    const Command list = {quorvelProgram(), "--cli", "list"};
    const Command lsblk = {"/usr/bin/lsblk", "-J"};
    std::vector<std::unique_ptr<LoopDrive>> drives;
    std::vector<Row> rows;
    for (const int d : sizes) {
        while (static_cast<int>(drives.size()) < d) {
            auto drive = makeDrive(runTag() + "L" + std::to_string(drives.size() + 1));
            if (!drive)
                return 1;
            drives.push_back(std::move(drive));
        }
        measure(lsblk);
        measure(list);
        size_t listed = 0, devices = 0;
        auto row = pairs(count, [&](bool quorvelFirst) -> std::optional<Pair> {
            auto p = runPair(list, lsblk, quorvelFirst);
            if (p->quorvel.status != 0 || p->tool.status != 0) {
                std::fprintf(stderr, "list exited with %d, lsblk with %d\n", p->quorvel.status,
                             p->tool.status);
                return std::nullopt;
            }
            listed = countLines(p->quorvel.out);
            devices = 0;
            for (size_t at = 0; (at = p->tool.out.find("\"name\":", at)) != std::string::npos; ++at)
                ++devices;
            return p;
        });
        if (!row)
            return 1;
        row->size = std::to_string(d);
        row->seen = std::to_string(devices) + " devices / " + std::to_string(listed) + " drives";
        rows.push_back(*row);
        std::fprintf(stderr, "list D=%d done\n", d);
    }
    printTable("Drive list with D loop drives mounted", "drives", "lsblk -J", "≤ 1.5", rows, count);
    return 0;
}

int benchEject(int count) {
    int made = 0;
    std::vector<Row> rows;
    auto row = pairs(count, [&](bool quorvelFirst) -> std::optional<Pair> {
        // Both drives are made before either command runs, so neither meets the other's set-up.
        auto forQuorvel = makeDrive(runTag() + "E" + std::to_string(++made));
        auto forTool = makeDrive(runTag() + "E" + std::to_string(++made));
        if (!forQuorvel || !forTool)
            return std::nullopt;
        const Command eject = {quorvelProgram(), "--cli", "eject", forQuorvel->mountPaths()[0]};
        const std::vector<Command> tool = {
            {"/usr/bin/umount", forTool->mountPaths()[0]},
            {"/usr/sbin/losetup", "-d", forTool->device()},
        };
        Pair p;
        if (quorvelFirst) {
            p.quorvel = measure(eject);
            p.tool = measureAll(tool);
        } else {
            p.tool = measureAll(tool);
            p.quorvel = measure(eject);
        }
        if (p.quorvel.status != 0 || p.tool.status != 0 || forQuorvel->isAttached() ||
            forTool->isAttached()) {
            std::fprintf(stderr, "eject exited with %d (%s), umount; losetup -d with %d\n",
                         p.quorvel.status, p.quorvel.out.c_str(), p.tool.status);
            return std::nullopt;
        }
        return p;
    });
    if (!row)
        return 1;
    row->size = "1";
    row->seen = "detached / detached";
    rows.push_back(*row);
    printTable("Eject of a free loop drive", "drives", "umount; losetup -d", "≤ 1.5", rows, count);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int count = 11;
    std::string mode;
    std::vector<int> sizes;
    bool usage = false;
    for (int i = 1; i < argc && !usage; ++i) {
        const std::string a = argv[i];
        if (a == "--pairs" && i + 1 < argc)
            count = std::max(1, std::atoi(argv[++i]));
        else if (mode.empty() && (a == "scan" || a == "list" || a == "eject"))
            mode = a;
        else if (!mode.empty() && std::atoi(a.c_str()) > 0)
            sizes.push_back(std::atoi(a.c_str()));
        else
            usage = true;
    }
    if (usage || mode.empty()) {
        std::fprintf(stderr, "usage: %s [--pairs P] scan [N ...] | list [D ...] | eject\n",
                     argv[0]);
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root (loop drives and mounts)\n");
        return 2;
    }
    // Thousands of holders each keep a pipe to this process.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    // Quorvel's settings and action log stay in this run's own folders.
    quorvel::test::TempDir state, config;
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);

    if (mode == "scan")
        return benchScan(count, sizes);
    if (mode == "list")
        return benchList(count, sizes);
    return benchEject(count);
}
