#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvel::test {

// A local user made for one test and removed after it (with what udisks made for it under
// /media), also when the test fails. Programs run as that user with exactly the environment given.
class TestUser {
public:
    // nullptr (and the reason in *why) when the user cannot be made.
    static std::unique_ptr<TestUser> create(const std::string& tag, std::string* why = nullptr);
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    struct Ran {
        int status = -1; // exit status; -1 when it did not exit normally in time
        std::string out, err;
        double seconds = 0; // how long it ran
    };
    // Runs a program (absolute path) as this user in "/" and collects its output.
    Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
            double timeout = 120) const;

private:
    TestUser() = default;
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool made_ = false;
};

} // namespace quorvel::test
