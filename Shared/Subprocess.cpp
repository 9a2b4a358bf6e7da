#include "Shared/Subprocess.h"

#include "Shared/Utf8.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace quorvel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto pollInterval = std::chrono::milliseconds(20);

std::chrono::nanoseconds seconds(double s) {
    if (!(s > 0))
        return std::chrono::nanoseconds(0);
    if (s > 1e9)
        s = 1e9;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::optional<Pipe> openPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Appends what fits within `limit`; false when some of `bytes` did not fit. With a limit, room
// for all of it is reserved at once: untouched memory costs nothing, and the text is never
// copied while it grows (a copy would hold it twice).
bool keep(std::string& sink, std::string_view bytes, size_t limit) {
    const size_t room = limit - std::min(limit, sink.size());
    const size_t taken = std::min(room, bytes.size());
    if (limit != Subprocess::noLimit && sink.capacity() < limit && sink.size() + taken > 4096)
        sink.reserve(limit);
    sink.append(bytes.substr(0, taken));
    return taken == bytes.size();
}

int32_t statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return WTERMSIG(waitStatus);
    return -1;
}

// Reaps the child if it has ended: true once it is gone (also when someone else reaped it).
bool reapNow(pid_t pid, int* waitStatus = nullptr) {
    for (;;) {
        const pid_t w = ::waitpid(pid, waitStatus, WNOHANG);
        if (w == pid)
            return true;
        if (w < 0 && errno == EINTR)
            continue;
        return w < 0;
    }
}

// Children that outlived their SIGKILL: one thread reaps them once they end, and runs only while
// there are any. A pid stays this process's until it is reaped, so no other process can get it
// meanwhile.
class Reaper {
public:
    static Reaper& shared() {
        // Never destroyed: its thread may still run while the program exits.
        static Reaper* const reaper = new Reaper;
        return *reaper;
    }

    void adopt(pid_t pid) {
        std::lock_guard lock(mutex_);
        children_.push_back(pid);
        if (running_)
            return;
        // Never joined: the program may end while a child is still stuck. No thread now: the
        // child waits for the next adoption's.
        running_ = Worker::startForProcess([this] { run(); }).ok();
    }

private:
    static constexpr auto interval = std::chrono::milliseconds(250);

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            std::erase_if(children_, [](pid_t pid) { return reapNow(pid); });
            if (children_.empty()) {
                running_ = false;
                return;
            }
            lock.unlock();
            std::this_thread::sleep_for(interval);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::vector<pid_t> children_;
    bool running_ = false;
};

// Waits up to `grace` for a child that was sent SIGKILL to end, and reaps it; false when it has
// not ended by then.
bool reapWithin(pid_t pid, int exitFd, std::chrono::nanoseconds grace) {
    const auto deadline = Clock::now() + grace;
    bool exitFdFired = false;
    for (;;) {
        if (reapNow(pid))
            return true;
        if (Clock::now() >= deadline)
            return false;
        // The pidfd wakes us at the child's end; one that is ready while the child cannot be
        // reaped (a tracer holds it) would only spin, so from then on the ticks do.
        pollfd p{exitFd, POLLIN, 0};
        if (exitFd >= 0 && !exitFdFired && ::poll(&p, 1, int(pollInterval.count())) > 0)
            exitFdFired = true;
        else if (exitFd < 0 || exitFdFired)
            std::this_thread::sleep_for(pollInterval);
    }
}

} // namespace

Subprocess::Result Subprocess::runBlocking(const std::string& path,
                                           const std::vector<std::string>& arguments,
                                           double timeout) {
    return runChild(path, arguments, timeout, noLimit, {});
}

Subprocess::Result Subprocess::runBlockingUpTo(const std::string& path,
                                               const std::vector<std::string>& arguments,
                                               double timeout, size_t maxStdoutBytes,
                                               const std::vector<std::string>& environment,
                                               uint64_t descriptorLimit) {
    return runChild(path, arguments, timeout, maxStdoutBytes, {}, environment, descriptorLimit);
}

Subprocess::Result Subprocess::runStreaming(const std::string& path,
                                            const std::vector<std::string>& arguments,
                                            double timeout, const OutputSink& onStdout,
                                            const std::vector<std::string>& environment) {
    return runChild(path, arguments, timeout, noLimit, onStdout, environment);
}

Subprocess::Result Subprocess::runChild(const std::string& path,
                                        const std::vector<std::string>& arguments, double timeout,
                                        size_t maxStdoutBytes, const OutputSink& onStdout,
                                        const std::vector<std::string>& environment,
                                        uint64_t descriptorLimit) {
    // A streaming reader works on each piece as it comes, and may fall behind a child that writes
    // all its output at its end (lsof does): a larger pipe lets the child finish meanwhile.
    return Child::start(path, arguments, environment, onStdout ? 1 << 20 : 0, descriptorLimit)
        .finish(timeout, maxStdoutBytes, onStdout);
}

Subprocess::Child Subprocess::Child::start(const std::string& path,
                                           const std::vector<std::string>& arguments,
                                           const std::vector<std::string>& environment,
                                           size_t pipeBytes, uint64_t descriptorLimit) {
    Child child;
    child.started_ = Clock::now();
    auto out = openPipe();
    auto err = out ? openPipe() : std::nullopt;
    if (!out || !err) {
        child.startError_ = std::strerror(errno);
        return child;
    }
    // Best effort: without it the child only waits for its reader.
    if (pipeBytes > 0)
        ::fcntl(out->read.get(), F_SETPIPE_SZ, static_cast<int>(pipeBytes));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, "/");

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and an empty mask, whatever the caller set.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    std::vector<char*> envp;
    for (const auto& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                               environment.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        child.startError_ = path + ": " + std::strerror(rc);
        return child;
    }
    if (descriptorLimit > 0)
        lowerDescriptorLimit(pid, descriptorLimit);
    child.pid_ = pid;
    child.out_ = std::move(out->read);
    child.err_ = std::move(err->read);
    // Readable once the child has ended, so the reading loop wakes at its end instead of on the
    // next tick (closed pipes come before the exit status). Without it the loop polls every 20 ms.
    child.exitFd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return child;
}

void Subprocess::lowerDescriptorLimit(int pid, uint64_t limit) {
    // Set from outside, as spawning has no such step: a child just spawned has only begun loading
    // its libraries, and what it starts later inherits the limit.
    rlimit files{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &files) == 0 && files.rlim_cur > limit) {
        files.rlim_cur = limit;
        ::prlimit(pid, RLIMIT_NOFILE, &files, nullptr);
    }
}

Subprocess::Child::Child(Child&& other) noexcept {
    *this = std::move(other);
}

Subprocess::Child& Subprocess::Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        abandon();
        pid_ = std::exchange(other.pid_, -1);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        exitFd_ = std::move(other.exitFd_);
        started_ = other.started_;
        startError_ = std::move(other.startError_);
    }
    return *this;
}

Subprocess::Child::~Child() {
    abandon();
}

void Subprocess::Child::abandon() {
    out_.reset();
    err_.reset();
    if (pid_ > 0) {
        // Nobody reads what it finds any more.
        ::kill(pid_, SIGKILL);
        if (!reapWithin(pid_, exitFd_.get(), seconds(reapGraceSeconds)))
            Reaper::shared().adopt(pid_);
        pid_ = -1;
    }
    exitFd_.reset();
}

Subprocess::Result Subprocess::Child::finish(double timeout, size_t maxStdoutBytes,
                                             const OutputSink& onStdout) {
    Result result;
    if (pid_ <= 0) {
        result.stderr = startError_.empty() ? "not started" : startError_;
        return result;
    }
    UniqueFd out = std::move(out_);
    UniqueFd err = std::move(err_);
    const pid_t pid = std::exchange(pid_, -1);
    const UniqueFd exitFdOwner = std::move(exitFd_);
    const int exitFd = exitFdOwner.get();

    std::string outBytes, errBytes;
    const auto deadline = started_ + seconds(timeout);
    std::optional<Clock::time_point> termSentAt;
    std::optional<Clock::time_point> killedAt;
    std::optional<Clock::time_point> exitedAt;
    bool exitFdFired = false;
    bool reaped = false;
    int waitStatus = 0;
    char buffer[65536];

    // One loop reads both pipes as they fill and polls the child every 20 ms.
    for (;;) {
        if (!exitedAt) {
            const pid_t w = waitpid(pid, &waitStatus, WNOHANG);
            if (w == pid) {
                reaped = true;
                exitedAt = Clock::now();
            } else if (w < 0 && errno != EINTR) {
                exitedAt = Clock::now(); // reaped elsewhere: the status is unknown
            }
        }
        const auto now = Clock::now();
        if (!exitedAt) {
            if (!termSentAt && (now >= deadline || result.stdoutCut)) {
                ::kill(pid, SIGTERM);
                termSentAt = now;
                result.timedOut = !result.stdoutCut;
            } else if (termSentAt && !killedAt && now > *termSentAt + seconds(killGraceSeconds)) {
                ::kill(pid, SIGKILL);
                killedAt = now;
            } else if (killedAt && now > *killedAt + seconds(reapGraceSeconds)) {
                break; // stuck in the kernel: answered without it, reaped in the background
            }
        }
        if (!out && !err) {
            if (exitedAt)
                break;
        } else if (exitedAt && now > *exitedAt + seconds(pipeGraceSeconds)) {
            break;
        }

        pollfd fds[3];
        nfds_t n = 0;
        for (int fd : {out.get(), err.get()})
            if (fd >= 0)
                fds[n++] = pollfd{fd, POLLIN, 0};
        // A pidfd that fired while the child cannot be reaped yet (a tracer holds it) would only
        // spin the loop: from then on the ticks look.
        if (exitFd >= 0 && !exitedAt && !exitFdFired)
            fds[n++] = pollfd{exitFd, POLLIN, 0};
        if (n == 0) {
            std::this_thread::sleep_for(pollInterval);
            continue;
        }
        const int ready = ::poll(fds, n, static_cast<int>(pollInterval.count()));
        if (ready <= 0)
            continue;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].fd == exitFd) {
                exitFdFired = exitFdFired || fds[i].revents != 0;
                continue;
            }
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const bool isOut = fds[i].fd == out.get();
            UniqueFd& p = isOut ? out : err;
            const ssize_t got = ::read(p.get(), buffer, sizeof buffer);
            if (got > 0 && isOut && onStdout) {
                onStdout(std::string_view(buffer, static_cast<size_t>(got)));
            } else if (got > 0 && isOut) {
                if (!keep(outBytes, std::string_view(buffer, static_cast<size_t>(got)),
                          maxStdoutBytes)) {
                    // Enough: the child is ended below, and a write into the closed pipe ends
                    // it too.
                    result.stdoutCut = true;
                    p.reset();
                }
            } else if (got > 0) {
                errBytes.append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                p.reset();
            }
        }
    }

    if (!exitedAt)
        Reaper::shared().adopt(pid);
    result.status = reaped ? statusOf(waitStatus) : -1;
    result.signaled = reaped && WIFSIGNALED(waitStatus);
    repairUtf8InPlace(outBytes);
    result.stdout = std::move(outBytes);
    result.stderr = repairUtf8(errBytes);
    return result;
}

Subprocess::Running Subprocess::run(std::string path, std::vector<std::string> arguments,
                                    double timeout) {
    auto answer = std::make_shared<std::promise<Result>>();
    Running running;
    running.answer_ = answer->get_future();
    auto started =
        Worker::start([answer, path = std::move(path), arguments = std::move(arguments), timeout] {
            answer->set_value(runBlocking(path, arguments, timeout));
        });
    if (!started) {
        // No thread to run it on: answer as a program that could not be started.
        Result result;
        result.stderr = started.error().message();
        answer->set_value(std::move(result));
        return running;
    }
    running.worker_ = std::move(*started);
    return running;
}

} // namespace quorvel
