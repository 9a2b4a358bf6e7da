/*
 * Creates a local account for one test with useradd and runs programs as that account. create sets
 * made_ as soon as useradd succeeds, so the destructor's userdel also covers a user whose passwd
 * lookup failed. run forks, takes the user's uid and gid, and execs with exactly the given
 * environment, while the parent reads both output pipes until they close or the timeout passes.
 */
#include "tests/support/TestUser.h"

#include "tests/support/TestSupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::test {

std::unique_ptr<TestUser> TestUser::create(const std::string& tag, std::string* why) {
    std::unique_ptr<TestUser> user(new TestUser);
    // The process id keeps names apart across concurrent runs; for example, tag "mnt" in process
    // 4242 gives "qtmnt4242".
    user->name_ = "qt" + tag + std::to_string(::getpid());
    // -M makes no home folder, -N makes no group of the user's own, and the nologin shell blocks
    // interactive login.
    if (test::run({"/usr/sbin/useradd", "-M", "-N", "-s", "/usr/sbin/nologin", user->name_}) != 0) {
        if (why)
            *why = "useradd " + user->name_ + " failed";
        return nullptr;
    }
    user->made_ = true;
    const passwd* entry = ::getpwnam(user->name_.c_str());
    if (!entry) {
        if (why)
            *why = "no passwd entry for " + user->name_;
        return nullptr; // the destructor removes the user again
    }
    user->uid_ = entry->pw_uid;
    user->gid_ = entry->pw_gid;
    return user;
}

// rmdir only removes those folders while they are empty.
TestUser::~TestUser() {
    if (made_)
        test::run({"/usr/sbin/userdel", "-r", name_});
    // Made by udisks for the user's mounts.
    for (const std::string root : {"/media/", "/run/media/"})
        ::rmdir((root + name_).c_str());
}

TestUser::Ran TestUser::run(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, double timeout) const {
    Ran ran;
    UniqueFd readEnds[2], writeEnds[2]; // standard output, standard error
    for (int i = 0; i < 2; ++i) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return ran;
        readEnds[i].reset(ends[0]);
        writeEnds[i].reset(ends[1]);
    }
    // cStrings needs non-const strings, so argv and env are copied.
    std::vector<std::string> args = argv, environment = env;
    auto cargv = cStrings(args);
    auto cenv = cStrings(environment);
    // The clock starts before fork, so seconds includes process startup.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(writeEnds[0].get(), STDOUT_FILENO);
        ::dup2(writeEnds[1].get(), STDERR_FILENO);
        freshStart();
        // The test's working folder may be closed to the new user, so the child starts in "/".
        // Exit status 126 means setup failed and 127 that exec failed.
        if (!becomeUser(uid_, gid_) || ::chdir("/") != 0)
            ::_exit(126);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    // The parent closes its write ends so a read returns end-of-file once the child and anything
    // it started have closed theirs.
    for (UniqueFd& end : writeEnds)
        end.reset();
    if (pid < 0)
        return ran;
    const auto deadline = start + std::chrono::duration<double>(timeout);
    pollfd fds[2] = {{readEnds[0].get(), POLLIN, 0}, {readEnds[1].get(), POLLIN, 0}};
    std::string* sinks[2] = {&ran.out, &ran.err};
    int open = 2;
    while (open > 0) {
        // On timeout the child is killed and reading stops; the wait below then reaps it, and
        // status stays -1.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        // The 200 ms timeout makes the loop recheck the deadline even when there is no output.
        if (::poll(fds, 2, 200) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
                continue;
            }
            // End-of-file or a read error closes that stream; fd -1 makes poll skip it from then
            // on.
            readEnds[i].reset();
            fds[i].fd = -1;
            --open;
        }
    }
    for (UniqueFd& end : readEnds)
        end.reset();
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child ended by a signal leaves status at -1.
    if (WIFEXITED(status))
        ran.status = WEXITSTATUS(status);
    return ran;
}

} // namespace quorvel::test
