// A normal user ejects through the real program: the kernel lets only an administrator unmount,
// so udisks does it over the system bus, through polkit.

#include "Core/Ejector.h"
#include "Platform/LinuxDiskSession.h"
#include "tests/integration/eject/AsUser.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestUser.h"
#include "tests/support/UdisksStack.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::HeldProcess;
using test::TestUser;
using test::waitFor;
using ::testing::HasSubstr;

const std::string tag = std::to_string(::getpid());

std::string quoted(const std::string& name) {
    return "\u201c" + name + "\u201d";
}

// A program of the user, as a login would start it (its group is the user's, so the user may
// look at it in /proc), holding `folder` as its working folder.
std::unique_ptr<HeldProcess> holdAsUser(const TestUser& user, const std::string& folder) {
    HeldProcess::Options o;
    o.program = "/usr/bin/setpriv";
    o.args = {"--reuid",        std::to_string(user.uid()), "--regid", std::to_string(user.gid()),
              "--clear-groups", test::holderProgram(),      "--cwd",   folder};
    return HeldProcess::spawn(o);
}

class EjectAsUser : public ::testing::Test {
protected:
    void SetUp() override {
        QUORVEL_REQUIRE_ROOT();
        std::string why;
        user = TestUser::create("ej", &why);
        ASSERT_TRUE(user) << why;
        ::chmod(home.path().c_str(), 0700);
        ASSERT_EQ(::chown(home.path().c_str(), user->uid(), user->gid()), 0);
    }

    // The program's command line as the user, from a desktop-like environment.
    TestUser::Ran cli(std::vector<std::string> words, std::vector<std::string> env = {}) {
        words.insert(words.begin(), {test::binDir() + "/Quorvel", "--cli"});
        env.insert(env.end(), {"PATH=/usr/bin:/bin", "HOME=" + home.path(), "LANG=C.UTF-8"});
        return user->run(words, env);
    }

    test::TempDir home;
    std::unique_ptr<TestUser> user;
};

// A disk image the user attached and mounted through udisks, as a desktop does: at
// /media/<user>/<label>. Detached again by the destructor when a test leaves it.
class UserDrive {
public:
    static std::unique_ptr<UserDrive> create(const TestUser& user, const test::UdisksStack& stack,
                                             const std::string& label, std::string* why) {
        std::unique_ptr<UserDrive> drive(new UserDrive);
        ::chmod(drive->dir_.path().c_str(), 0755);
        drive->image_ = drive->dir_.path() + "/disk.img";
        if (test::run({"/usr/bin/truncate", "-s", "16M", drive->image_}) != 0 ||
            test::run({"/usr/sbin/mkfs.ext4", "-q", "-L", label, drive->image_}) != 0 ||
            ::chown(drive->image_.c_str(), user.uid(), user.gid()) != 0) {
            *why = "cannot make the image";
            return nullptr;
        }
        const auto setup = user.run({test::UdisksStack::udisksctl, "loop-setup", "-f",
                                     drive->image_, "--no-user-interaction"});
        std::smatch match;
        static const std::regex device("(/dev/loop[0-9]+)");
        if (setup.status != 0 || !std::regex_search(setup.out, match, device)) {
            *why = "loop-setup: " + setup.out + setup.err;
            return nullptr;
        }
        drive->device_ = match[1];
        if (!stack.waitForDevice(drive->device_)) {
            *why = "udisks does not know " + drive->device_;
            return nullptr;
        }
        const auto mounted = user.run(
            {test::UdisksStack::udisksctl, "mount", "-b", drive->device_, "--no-user-interaction"});
        drive->mountPath_ = "/media/" + user.name() + "/" + label;
        if (mounted.status != 0 || !test::isMountPointNow(drive->mountPath_)) {
            *why = "mount: " + mounted.out + mounted.err;
            return nullptr;
        }
        return drive;
    }
    ~UserDrive() {
        if (test::isMountPointNow(mountPath_))
            test::run({"/usr/bin/umount", mountPath_});
        if (isAttached())
            test::run({"/usr/sbin/losetup", "-d", device_});
    }
    const std::string& mountPath() const { return mountPath_; }
    bool isAttached() const {
        std::ifstream file("/sys/block/" + fs::path(device_).filename().string() +
                           "/loop/backing_file");
        std::string backing;
        std::getline(file, backing);
        return !device_.empty() && backing.starts_with(image_);
    }

private:
    UserDrive() = default;
    test::TempDir dir_;
    std::string image_, device_, mountPath_;
};

// The user's own drive: udisks answers busy while a program of the user holds it, and ejects it
// (unmount, then the loop device deleted) once it is free.
TEST_F(EjectAsUser, OwnDriveThroughUdisks) {
    std::string why;
    auto stack = test::UdisksStack::start(&why);
    ASSERT_TRUE(stack) << why;
    ASSERT_TRUE(stack->allowAsDesktopUser(user->name(), user->uid(), &why)) << why;
    const std::string label = "QT-UD-OWN" + tag;
    auto drive = UserDrive::create(*user, *stack, label, &why);
    ASSERT_TRUE(drive) << why;

    auto holder = holdAsUser(*user, drive->mountPath());
    ASSERT_TRUE(holder);
    const auto busy = cli({"eject-all", drive->mountPath()});
    EXPECT_EQ(busy.out, "busy\t" + label + "\n") << busy.err;
    EXPECT_EQ(busy.status, 1);
    EXPECT_TRUE(test::isMountPointNow(drive->mountPath()));

    holder.reset();
    const auto ejected = cli({"eject", drive->mountPath()});
    EXPECT_EQ(ejected.out, "ejected\n") << ejected.err;
    EXPECT_EQ(ejected.status, 0);
    EXPECT_FALSE(test::isMountPointNow(drive->mountPath()));
    EXPECT_TRUE(waitFor(30, [&] { return !drive->isAttached(); }));
}

// A forced eject through udisks (the user may not make the file system read-only): the forced
// unmount and the loop delete succeed, but while the user's program still holds the drive the
// kernel keeps the disk, and the result says so.
TEST_F(EjectAsUser, ForcedEjectThroughUdisksOfAHeldDriveIsNotSafe) {
    std::string why;
    auto stack = test::UdisksStack::start(&why);
    ASSERT_TRUE(stack) << why;
    ASSERT_TRUE(stack->allowAsDesktopUser(user->name(), user->uid(), &why)) << why;
    auto drive = UserDrive::create(*user, *stack, "QT-UD-FORCE" + tag, &why);
    ASSERT_TRUE(drive) << why;
    auto holder = holdAsUser(*user, drive->mountPath());
    ASSERT_TRUE(holder);

    const std::string result = test::asUser(user->uid(), user->gid(), [&] {
        LinuxDiskSession session;
        for (const auto& d : Drive::group(Volume::mounted(session)))
            if (d.mountPath() == drive->mountPath())
                return Ejector().eject(d, true).description();
        return std::string("not listed");
    });

    EXPECT_THAT(result, HasSubstr("(pid " + std::to_string(holder->pid()) + ")"));
    EXPECT_THAT(result, HasSubstr("isn't safe to unplug yet"));
    EXPECT_FALSE(test::isMountPointNow(drive->mountPath()));
    EXPECT_TRUE(drive->isAttached()) << "the kernel keeps the disk for the holder";
    holder.reset();
    EXPECT_TRUE(waitFor(30, [&] { return !drive->isAttached(); }));
}

// A free drive that the system mounted (root, at /media/<label>): polkit does not let the user
// unmount it, and the program says so at once, without retrying.
TEST_F(EjectAsUser, SystemMountedDriveIsRefusedWithTheReason) {
    std::string why;
    auto stack = test::UdisksStack::start(&why);
    ASSERT_TRUE(stack) << why;
    const std::string label = "QT-UD-SYS" + tag;
    auto loop = test::makeDrive({label});
    ASSERT_TRUE(loop);
    ASSERT_TRUE(stack->waitForDevice(loop->device()));
    const std::string reason = "You aren't allowed to eject " + quoted(label) +
                               ": it was mounted by another user or by the system.";

    const auto single = cli({"eject", loop->mountPaths().front()});
    EXPECT_EQ(single.out, "failed\t" + reason + "\n") << single.err; // one line: no retries
    EXPECT_EQ(single.status, 2);
    std::cerr << "[eject as a user, refused] " << single.seconds << " s\n";

    const auto all = cli({"eject-all", loop->mountPaths().front()});
    EXPECT_EQ(all.out, "failed\t" + label + "\t" + reason + "\n") << all.err;
    EXPECT_EQ(all.status, 1);
    EXPECT_TRUE(loop->isMounted());
    EXPECT_TRUE(loop->isAttached());
}

// No udisks to ask: no system bus at all, or one where nothing owns udisks' name.
TEST_F(EjectAsUser, WithoutUdisksTheFailureSaysSo) {
    const std::string label = "QT-UD-NONE" + tag;
    auto loop = test::makeDrive({label});
    ASSERT_TRUE(loop);
    test::TempDir busDir;
    std::string why;
    const auto bus = test::SessionBus::start(&why, user->uid()); // it admits its owner only
    ASSERT_TRUE(bus) << why;
    const std::string failure = "failed\tYou can't eject " + quoted(label) +
                                " yourself, and udisks, the system service that ejects drives "
                                "for you, isn't running.\n";

    for (const std::string& address :
         {"unix:path=" + busDir.path() + "/nothing-here", bus->address()}) {
        SCOPED_TRACE(address);
        const auto ran =
            cli({"eject", loop->mountPaths().front()}, {"DBUS_SYSTEM_BUS_ADDRESS=" + address});
        EXPECT_EQ(ran.out, failure) << ran.err;
        EXPECT_EQ(ran.status, 2);
        EXPECT_TRUE(loop->isMounted());
    }
}

} // namespace
} // namespace quorvel
