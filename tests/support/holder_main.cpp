// quorvel-test-holder: a deliberately simple (or misbehaving) process that holds files on a
// drive for the integration tests and benchmarks. Options combine; it prints "ready" once
// everything is open, sends its output and errors to /dev/null, then waits until it is signalled
// (without waking, unless it writes).
//   --read FILE             keep FILE open for reading
//   --read-many N FILE      keep FILE open for reading N times (raising the descriptor limit)
//   --write FILE            keep FILE open and append a numbered line every 100 ms
//   --write-on-signal FILE  open FILE for reading now, switch to writing it on SIGUSR1 (the first
//                           line goes out at once, so the test sees that the switch happened)
//   --write-on-term FILE    the same on SIGTERM, which then no longer ends it (a program that
//                           starts saving when asked to close)
//   --cwd DIR               make DIR the working folder
//   --ignore-term           ignore SIGTERM (and SIGHUP)
//   --name NAME             set the process name the kernel reports
//   --undumpable            mark the process not dumpable, as a set-uid program is
//   --map FILE              map the start of FILE (a device too) into memory, then close it
//   --ring FILE             register FILE with an io_uring instance, then close it
//   --send FILE             send a descriptor of FILE over a Unix socket that never receives
//                           it, then close it
// What it holds it keeps until it ends; only what it closes on purpose has an owner here.
#include "Shared/UniqueFd.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {
volatile std::sig_atomic_t startWriting = 0;

void onStartWriting(int) {
    startWriting = 1;
}

void writeLine(int fd, long n) {
    const std::string line = "line " + std::to_string(n) + "\n";
    if (::write(fd, line.data(), line.size()) < 0) {
    }
}
} // namespace

int main(int argc, char** argv) {
    std::vector<int> writers;
    std::string lateFile;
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
        } else if (a == "--write-on-signal" || a == "--write-on-term") {
            lateFile = next();
            if (::open(lateFile.c_str(), O_RDONLY | O_CREAT, 0644) < 0 &&
                ::open(lateFile.c_str(), O_RDONLY) < 0)
                return std::perror(lateFile.c_str()), 1;
            struct sigaction action = {};
            action.sa_handler = onStartWriting;
            sigemptyset(&action.sa_mask);
            ::sigaction(a == "--write-on-term" ? SIGTERM : SIGUSR1, &action, nullptr);
        } else if (a == "--cwd") {
            const std::string d = next();
            if (::chdir(d.c_str()) != 0)
                return std::perror(d.c_str()), 1;
        } else if (a == "--ignore-term") {
            std::signal(SIGTERM, SIG_IGN);
            std::signal(SIGHUP, SIG_IGN);
        } else if (a == "--name") {
            prctl(PR_SET_NAME, next().c_str(), 0, 0, 0);
        } else if (a == "--undumpable") {
            prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        } else if (a == "--map") {
            const std::string f = next();
            const quorvel::UniqueFd fd(::open(f.c_str(), O_RDONLY));
            if (!fd || ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd.get(), 0) == MAP_FAILED)
                return std::perror(f.c_str()), 1;
        } else if (a == "--ring") {
            const std::string f = next();
            io_uring_params params{};
            const int ring = static_cast<int>(::syscall(__NR_io_uring_setup, 4, &params));
            const quorvel::UniqueFd file(::open(f.c_str(), O_RDONLY));
            int fd = file.get();
            if (ring < 0 || !file ||
                ::syscall(__NR_io_uring_register, ring, IORING_REGISTER_FILES, &fd, 1) < 0)
                return std::perror(f.c_str()), 1;
        } else if (a == "--send") {
            const std::string f = next();
            int pair[2];
            const quorvel::UniqueFd file(::open(f.c_str(), O_RDONLY));
            const int fd = file.get();
            if (!file || ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
                return std::perror(f.c_str()), 1;
            char byte = 0;
            iovec data{&byte, 1};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
            if (::sendmsg(pair[0], &message, 0) != 1)
                return std::perror("sendmsg"), 1;
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    // Nothing more is said: like a program whose output goes nowhere, closing it cuts no output
    // short (a pipe or a file there would make it one to ask about).
    if (const quorvel::UniqueFd devnull(::open("/dev/null", O_WRONLY)); devnull) {
        ::dup2(devnull.get(), STDOUT_FILENO);
        ::dup2(devnull.get(), STDERR_FILENO);
    }

    // A holder that only holds sleeps until a signal ends it: thousands of them must not load the
    // machine they are measured on.
    if (writers.empty() && lateFile.empty())
        for (;;)
            ::pause();

    long n = 0;
    for (;;) {
        if (startWriting && !lateFile.empty()) {
            const int fd = ::open(lateFile.c_str(), O_WRONLY | O_APPEND);
            if (fd >= 0)
                writers.push_back(fd);
            lateFile.clear();
        }
        for (int fd : writers)
            writeLine(fd, n);
        ++n;
        // A signal cuts the pause short, so the switch to writing follows it at once.
        const timespec pause{0, 100'000'000};
        ::nanosleep(&pause, nullptr);
    }
}
