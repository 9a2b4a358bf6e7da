#pragma once

// A local user made for one test and removed again (userdel -r) by the destructor, also when the
// test fails, with the folders the desktop makes for its drives (/media/<name>,
// /run/media/<name>).

#include "Shared/Subprocess.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvel::test {

class TestUser {
public:
    // nullptr (and the reason in *why) when the user cannot be made. The name is "q", `tag` and
    // this process's id.
    static std::unique_ptr<TestUser> create(const std::string& tag, std::string* why = nullptr);
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }

    // Runs a program as this user (setpriv: its ids and groups, a login environment), no shell.
    Subprocess::Result run(const std::vector<std::string>& argv, double timeout = 120) const;

private:
    TestUser() = default;
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool made_ = false;
};

} // namespace quorvel::test
