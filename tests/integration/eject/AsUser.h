#pragma once

#include "Shared/UniqueFd.h"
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
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        readEnd.reset();
        std::string out = "cannot become the user";
        if (becomeUser(uid, gid))
            out = work();
        const ssize_t written = ::write(writeEnd.get(), out.data(), out.size());
        ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    writeEnd.reset();
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    readEnd.reset();
    ::waitpid(pid, nullptr, 0);
    return out;
}

} // namespace quorvel::test
