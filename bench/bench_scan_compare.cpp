// Whole-process cost of a holder scan: `Quorvel --cli scan <mount>` against a bare lsof run of the
// same drive, on a real loop drive held by N processes (each with its working folder and three
// open files there). Prints a Markdown table of medians and their ratio. Needs root.
//
//   bench_scan_compare [--runs R] [N ...]      (defaults: 7 runs; N = 10 100 500)

#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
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

// One run: wall and CPU time, exit code (-1 if not spawned or ended by a signal), and captured
// standard output.
struct Sample {
    double wallMs = 0;
    double cpuMs = 0; // user + system, its waited-for children included
    int status = -1;
    std::string out;
};

// Runs a program with its output captured and standard error discarded; times it from spawn to
// reaping.
Sample measure(const std::vector<std::string>& argv) {
    Sample s;
    int fds[2];
    // Both ends are close-on-exec; the child still gets the write end, because dup2 onto fd 1
    // clears that flag on the copy. On failure the default Sample, with status -1, is returned.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return s;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> cargv;
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    // posix_spawn does no PATH search, so argv[0] must be a path to the program.
    const int spawned = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return s;
    }
    char buffer[65536];
    // Reads until end-of-file; EINTR is retried, any other error stops reading.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        s.out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    s.wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Converts a timeval to milliseconds: 1 s and 500000 µs give 1500 ms.
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    s.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return s;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // Odd count: the middle value. Even count: the mean of the two middle values, e.g. {1,3,5,9} →
    // (3+5)/2 = 4.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Counts lines, or only lines starting with firstChar when it is nonzero. A final newline adds no
// empty line, and trailing text without a newline still counts: "p1\nf3\np2\n" with 'p' gives 2.
size_t countLines(const std::string& text, char firstChar = 0) {
    size_t n = 0;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (!firstChar || text[at] == firstChar)
            ++n;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return n;
}

struct Row {
    int holders = 0;
    double lsofWall = 0, quorvelWall = 0, lsofCpu = 0, quorvelCpu = 0;
    // lsofProcesses counts lsof's 'p' lines, one per process; quorvelRows counts every line of the
    // scan output.
    size_t lsofProcesses = 0, quorvelRows = 0;
};

} // namespace

int main(int argc, char** argv) {
    int runs = 7;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // --runs is clamped to at least 1. Any positive integer is a holder count; anything else
        // prints usage and exits 2.
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::atoi(a.c_str()) > 0)
            sizes.push_back(std::atoi(a.c_str()));
        else {
            std::fprintf(stderr, "usage: %s [--runs R] [N ...]\n", argv[0]);
            return 2;
        }
    }
    if (sizes.empty())
        sizes = {10, 100, 500};
    // Sorted ascending because holders are only ever added: each size keeps the previous size's
    // holders and starts the rest.
    std::sort(sizes.begin(), sizes.end());
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root (loop drive and mount)\n");
        return 2;
    }

    std::string why;
    auto drive = LoopDrive::create({.labels = {"QT-BEN-SCAN"}, .sizeMiB = 32}, &why);
    if (!drive) {
        std::fprintf(stderr, "no drive: %s\n", why.c_str());
        return 1;
    }
    const std::string mount = drive->mountPaths().at(0);
    std::vector<std::string> files;
    for (const char* name : {"Photos/IMG_0001.JPG", "Music/track 01.flac", "Documents/notes.txt"})
        files.push_back(drive->makeFile(name));

    const std::string quorvel = quorvel::test::binDir() + "/Quorvel";
    const std::vector<std::string> quorvelScan = {quorvel, "--cli", "scan", mount};
    // -w silences warnings, -n and -P skip host and port name lookups, and -F gives field output
    // with pid, command, parent pid, user, fd, type, access and name.
    const std::vector<std::string> bareLsof = {"/usr/bin/lsof", "-w", "-n", "-P", "-F",
                                               "pcRuftan",      "--", mount};

    std::vector<std::unique_ptr<HeldProcess>> holders;
    std::vector<Row> rows;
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
        // One unmeasured run of each warms the caches.
        measure(bareLsof);
        measure(quorvelScan);

        Row row;
        row.holders = n;
        std::vector<double> lw, qw, lc, qc;
        for (int r = 0; r < runs; ++r) {
            // Alternate the order so neither always runs on the other's warm caches.
            Sample l, q;
            if (r % 2) {
                q = measure(quorvelScan);
                l = measure(bareLsof);
            } else {
                l = measure(bareLsof);
                q = measure(quorvelScan);
            }
            // A failed Quorvel scan stops the whole benchmark with exit 1.
            if (q.status != 0) {
                std::fprintf(stderr, "Quorvel --cli scan exited with %d\n", q.status);
                return 1;
            }
            lw.push_back(l.wallMs);
            qw.push_back(q.wallMs);
            lc.push_back(l.cpuMs);
            qc.push_back(q.cpuMs);
            // Overwritten on each run, so the table shows the last run's counts.
            row.lsofProcesses = countLines(l.out, 'p');
            row.quorvelRows = countLines(q.out);
        }
        row.lsofWall = median(lw);
        row.quorvelWall = median(qw);
        row.lsofCpu = median(lc);
        row.quorvelCpu = median(qc);
        rows.push_back(row);
        std::fprintf(stderr, "N=%d done\n", n);
    }

    std::printf("Holder scan of one loop drive, median of %d runs (%ld cores)\n\n", runs,
                ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("| N | lsof (ms) | Quorvel scan (ms) | ratio | lsof CPU (ms) | Quorvel CPU (ms) "
                "| CPU ratio | holders lsof / Quorvel |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    // Ratios are Quorvel over lsof: above 1 means Quorvel took longer.
    for (const auto& r : rows)
        std::printf("| %d | %.1f | %.1f | %.2f | %.1f | %.1f | %.2f | %zu / %zu |\n", r.holders,
                    r.lsofWall, r.quorvelWall, r.quorvelWall / r.lsofWall, r.lsofCpu, r.quorvelCpu,
                    r.quorvelCpu / r.lsofCpu, r.lsofProcesses, r.quorvelRows);
    return 0;
}
