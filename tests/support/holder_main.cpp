// quorvel-test-holder: a deliberately simple (or misbehaving) process that holds files on a
// drive for the integration tests and benchmarks. Options combine; it prints "ready" once
// everything is open, then waits until it is signalled (without waking, unless it writes).
//   --read FILE           keep FILE open for reading
//   --read-many N FILE    keep FILE open for reading N times (raising the descriptor limit)
//   --write FILE          keep FILE open and append a numbered line every 100 ms
//   --write-after S FILE  open FILE for reading now, switch to writing it after S seconds
//   --cwd DIR             make DIR the working folder
//   --ignore-term         ignore SIGTERM (and SIGHUP)
//   --name NAME           set the process name the kernel reports
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
void writeLine(int fd, long n) {
    const std::string line = "line " + std::to_string(n) + "\n";
    if (::write(fd, line.data(), line.size()) < 0) {
    }
}
} // namespace

int main(int argc, char** argv) {
    std::vector<int> writers;
    std::string lateFile;
    double lateAfter = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value after %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--read") {
            const std::string f = next();
            if (::open(f.c_str(), O_RDONLY) < 0)
                return std::perror(f.c_str()), 1;
        } else if (a == "--read-many") {
            const long count = std::atol(next().c_str());
            const std::string f = next();
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            const auto wanted = static_cast<rlim_t>(count) + 64;
            if (limit.rlim_cur < wanted) {
                limit.rlim_cur = std::min(wanted, limit.rlim_max);
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            for (long k = 0; k < count; ++k)
                if (::open(f.c_str(), O_RDONLY) < 0)
                    return std::perror(f.c_str()), 1;
        } else if (a == "--write") {
            const std::string f = next();
            const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd < 0)
                return std::perror(f.c_str()), 1;
            writers.push_back(fd);
        } else if (a == "--write-after") {
            lateAfter = std::atof(next().c_str());
            lateFile = next();
            if (::open(lateFile.c_str(), O_RDONLY | O_CREAT, 0644) < 0 &&
                ::open(lateFile.c_str(), O_RDONLY) < 0)
                return std::perror(lateFile.c_str()), 1;
        } else if (a == "--cwd") {
            const std::string d = next();
            if (::chdir(d.c_str()) != 0)
                return std::perror(d.c_str()), 1;
        } else if (a == "--ignore-term") {
            std::signal(SIGTERM, SIG_IGN);
            std::signal(SIGHUP, SIG_IGN);
        } else if (a == "--name") {
            prctl(PR_SET_NAME, next().c_str(), 0, 0, 0);
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);

    // A holder that only holds sleeps until a signal ends it: thousands of them must not load the
    // machine they are measured on.
    if (writers.empty() && lateAfter < 0)
        for (;;)
            ::pause();

    const auto start = std::chrono::steady_clock::now();
    long n = 0;
    for (;;) {
        if (lateAfter >= 0 &&
            std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(lateAfter)) {
            const int fd = ::open(lateFile.c_str(), O_WRONLY | O_APPEND);
            if (fd >= 0)
                writers.push_back(fd);
            lateAfter = -1;
        }
        for (int fd : writers)
            writeLine(fd, n);
        ++n;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
