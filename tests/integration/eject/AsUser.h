#pragma once

#include "tests/support/TestSupport.h"

#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::test {

// Runs `work` in a child process that has become the user `uid` (with group `gid`), and hands back
// what it returned.
inline std::string asUser(uid_t uid, gid_t gid, const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe(fds) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out = "cannot become the user";
        if (becomeUser(uid, gid))
            out = work();
        const ssize_t written = ::write(fds[1], out.data(), out.size());
        ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
}

} // namespace quorvel::test
