#include "tests/support/TestUser.h"

#include "tests/support/TestSupport.h"

#include <filesystem>
#include <pwd.h>
#include <unistd.h>

namespace quorvel::test {

std::unique_ptr<TestUser> TestUser::create(const std::string& tag, std::string* why) {
    std::unique_ptr<TestUser> user(new TestUser);
    user->name_ = "q" + tag + std::to_string(::getpid());
    if (test::run({"/usr/sbin/useradd", "-M", "-N", "-s", "/usr/sbin/nologin", user->name_}) != 0) {
        if (why)
            *why = "useradd " + user->name_ + " failed";
        return nullptr;
    }
    user->made_ = true;
    const passwd* entry = ::getpwnam(user->name_.c_str());
    if (!entry) {
        if (why)
            *why = user->name_ + " is not in the user database";
        return nullptr;
    }
    user->uid_ = entry->pw_uid;
    user->gid_ = entry->pw_gid;
    return user;
}

TestUser::~TestUser() {
    std::error_code ec;
    for (const std::string root : {"/media/", "/run/media/"})
        std::filesystem::remove(root + name_, ec); // only when empty: a drive may still be there
    if (made_)
        test::run({"/usr/sbin/userdel", "-r", "-f", name_});
}

Subprocess::Result TestUser::run(const std::vector<std::string>& argv, double timeout) const {
    std::vector<std::string> args = {"--reuid=" + std::to_string(uid_),
                                     "--regid=" + std::to_string(gid_), "--init-groups",
                                     "--reset-env", "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    return Subprocess::runBlocking("/usr/bin/setpriv", args, timeout);
}

} // namespace quorvel::test
