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

// One child being finished: one loop reads both pipes as they fill and looks for the child's end
// every 20 ms, sending the signals its time-out calls for on the way.
class Finishing {
public:
    Finishing(pid_t pid, UniqueFd out, UniqueFd err, UniqueFd exitFd, Clock::time_point deadline,
              size_t maxStdoutBytes, const Subprocess::OutputSink& onStdout)
        : pid_(pid), out_(std::move(out)), err_(std::move(err)), exitFd_(std::move(exitFd)),
          deadline_(deadline), maxStdoutBytes_(maxStdoutBytes), onStdout_(onStdout) {}

    // Until the child has ended and its output is read, or it is given up; then the answer.
    Subprocess::Result run() {
        for (;;) {
            lookForEnd();
            const auto now = Clock::now();
            if (!endIfDue(now) || readingDone(now))
                break;
            waitAndRead();
        }
        return answer();
    }

private:
    // Reaps the child if it has ended.
    void lookForEnd() {
        if (exitedAt_)
            return;
        const pid_t w = ::waitpid(pid_, &waitStatus_, WNOHANG);
        if (w == pid_) {
            reaped_ = true;
            exitedAt_ = Clock::now();
        } else if (w < 0 && errno != EINTR) {
            exitedAt_ = Clock::now(); // reaped elsewhere: the status is unknown
        }
    }

    // A child past its time, or whose output was cut, gets SIGTERM, and SIGKILL after a grace.
    // False once one that SIGKILL did not end either is given up.
    bool endIfDue(Clock::time_point now) {
        if (exitedAt_)
            return true;
        if (!termSentAt_ && (now >= deadline_ || result_.stdoutCut)) {
            ::kill(pid_, SIGTERM);
            termSentAt_ = now;
            result_.timedOut = !result_.stdoutCut;
        } else if (termSentAt_ && !killedAt_ &&
                   now > *termSentAt_ + seconds(Subprocess::killGraceSeconds)) {
            ::kill(pid_, SIGKILL);
            killedAt_ = now;
        } else if (killedAt_ && now > *killedAt_ + seconds(Subprocess::reapGraceSeconds)) {
            return false; // stuck in the kernel: answered without it, reaped in the background
        }
        return true;
    }

    // The child has ended and both pipes are closed, or a descendant has held them open past
    // their grace.
    bool readingDone(Clock::time_point now) const {
        if (!out_ && !err_)
            return exitedAt_.has_value();
        return exitedAt_ && now > *exitedAt_ + seconds(Subprocess::pipeGraceSeconds);
    }

    // Waits up to one tick for output or the child's end, and takes what came.
    void waitAndRead() {
        pollfd fds[3];
        nfds_t n = 0;
        for (int fd : {out_.get(), err_.get()})
            if (fd >= 0)
                fds[n++] = pollfd{fd, POLLIN, 0};
        // A pidfd that fired while the child cannot be reaped yet (a tracer holds it) would only
        // spin the loop: from then on the ticks look.
        if (exitFd_ && !exitedAt_ && !exitFdFired_)
            fds[n++] = pollfd{exitFd_.get(), POLLIN, 0};
        if (n == 0) {
            std::this_thread::sleep_for(pollInterval);
            return;
        }
        if (::poll(fds, n, static_cast<int>(pollInterval.count())) <= 0)
            return;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].fd == exitFd_.get()) {
                exitFdFired_ = exitFdFired_ || fds[i].revents != 0;
                continue;
            }
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                readFrom(fds[i].fd == out_.get());
        }
    }

    void readFrom(bool isOut) {
        UniqueFd& pipe = isOut ? out_ : err_;
        const ssize_t got = ::read(pipe.get(), buffer_, sizeof buffer_);
        const std::string_view bytes(buffer_, got > 0 ? static_cast<size_t>(got) : 0);
        if (got > 0 && isOut && onStdout_) {
            onStdout_(bytes);
        } else if (got > 0 && isOut) {
            if (!keep(outBytes_, bytes, maxStdoutBytes_)) {
                // Enough: the child is ended next, and a write into the closed pipe ends it too.
                result_.stdoutCut = true;
                pipe.reset();
            }
        } else if (got > 0) {
            errBytes_.append(bytes);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            pipe.reset();
        }
    }

    Subprocess::Result answer() {
        if (!exitedAt_)
            Reaper::shared().adopt(pid_);
        result_.status = reaped_ ? statusOf(waitStatus_) : -1;
        result_.signaled = reaped_ && WIFSIGNALED(waitStatus_);
        repairUtf8InPlace(outBytes_);
        result_.stdout = std::move(outBytes_);
        result_.stderr = repairUtf8(errBytes_);
        return std::move(result_);
    }

    const pid_t pid_;
    UniqueFd out_, err_, exitFd_;
    const Clock::time_point deadline_;
    const size_t maxStdoutBytes_;
    const Subprocess::OutputSink& onStdout_;

    Subprocess::Result result_;
    std::string outBytes_, errBytes_;
    std::optional<Clock::time_point> termSentAt_, killedAt_, exitedAt_;
    bool exitFdFired_ = false;
    bool reaped_ = false;
    int waitStatus_ = 0;
    char buffer_[65536];
};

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
    if (pid_ <= 0) {
        Result result;
        result.stderr = startError_.empty() ? "not started" : startError_;
        return result;
    }
    return Finishing(std::exchange(pid_, -1), std::move(out_), std::move(err_), std::move(exitFd_),
                     started_ + seconds(timeout), maxStdoutBytes, onStdout)
        .run();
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
