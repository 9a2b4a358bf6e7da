/*
 * Builds a /proc-shaped tree inside a TempDir: the constructor writes a top-level stat whose btime
 * line carries bootSeconds, and add writes one process's files under a folder named by its pid.
 * write creates any missing parent folders, so files can go in any order, and tests may call it
 * directly for files add does not make.
 */
#pragma once

// A /proc tree written by a test: just the files the inspector reads.

#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

class ProcFixture {
public:
    // The btime value written into the tree's top-level stat.
    static constexpr uint64_t bootSeconds = 1'700'000'000;

    struct Process {
        int32_t pid = 0;
        std::string comm = "proc";
        int32_t ppid = 1;
        uint32_t uid = 1000;
        uint64_t startTicks = 12'345;
        std::optional<std::string> exe{};                   // target of the exe link
        std::string cmdline{};                              // raw bytes, NUL-separated
        std::vector<std::vector<int32_t>> threadChildren{}; // children file of each thread
        std::optional<std::string> env{};
        std::optional<std::string> flatpakInfo{}; // root/.flatpak-info
        // The index is the descriptor number, so {"a", "", "b"} links fd/0 and fd/2 only.
        std::vector<std::string> fds{};           // targets of fd/0, fd/1, …; "" leaves one out
    };

    ProcFixture() { write("stat", "cpu  1 2 3 4\nbtime " + std::to_string(bootSeconds) + "\n"); }

    const std::string& root() const { return dir_.path(); }

    void add(const Process& p) {
        const std::string d = std::to_string(p.pid);
        // The thread count written into stat is never below 1, even with no threadChildren.
        const size_t threads = std::max<size_t>(1, p.threadChildren.size());
        // comm is wrapped in parentheses and the state is always S; ppid, the thread count and
        // startTicks sit at fixed positions among constant fields.
        write(d + "/stat", d + " (" + p.comm + ") S " + std::to_string(p.ppid) +
                               " 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 " +
                               std::to_string(threads) + " 0 " + std::to_string(p.startTicks) +
                               " 1000 100\n");
        write(d + "/comm", p.comm + "\n");
        // The process uid goes in the second column of the Uid line; the other columns are 1.
        write(d + "/status", "Name:\t" + p.comm + "\nPPid:\t" + std::to_string(p.ppid) +
                                 "\nUid:\t1\t" + std::to_string(p.uid) + "\t1\t1\n");
        write(d + "/cmdline", p.cmdline);
        if (p.exe)
            std::filesystem::create_symlink(*p.exe, root() + "/" + d + "/exe");
        for (size_t i = 0; i < p.threadChildren.size(); ++i) {
            std::string text;
            for (int32_t child : p.threadChildren[i])
                text += std::to_string(child) + " ";
            // Thread i lives at task/(pid + i): pid 100 with two entries writes task/100/children
            // and task/101/children, each child followed by a space.
            write(d + "/task/" + std::to_string(p.pid + static_cast<int32_t>(i)) + "/children",
                  text);
        }
        if (p.env)
            write(d + "/environ", *p.env);
        if (p.flatpakInfo)
            write(d + "/root/.flatpak-info", *p.flatpakInfo);
        for (size_t fd = 0; fd < p.fds.size(); ++fd) {
            // The fd folder is made as soon as fds is non-empty, even if every entry is "".
            std::filesystem::create_directories(root() + "/" + d + "/fd");
            if (!p.fds[fd].empty())
                std::filesystem::create_symlink(p.fds[fd],
                                                root() + "/" + d + "/fd/" + std::to_string(fd));
        }
    }

    void write(const std::string& relative, const std::string& content) {
        const auto path = std::filesystem::path(root()) / relative;
        std::filesystem::create_directories(path.parent_path());
        // Binary, so NUL-separated cmdline and environ bytes go out unchanged; the temporary
        // stream closes at the end of the statement, so the file is complete when write returns.
        std::ofstream(path, std::ios::binary) << content;
    }

private:
    TempDir dir_;
};

} // namespace quorvel::test
