/*
 * Runs the Quorvel binary as a separate process on the test's X server, each test with its own
 * runtime and config folders, and reads its windows through xdotool. It checks the exit status and
 * message without any display, that a first start opens the onboarding window, and that later
 * starts end at once with status 0 while the running app shows one welcome bubble.
 */
#include "tests/support/TestSupport.h"
#include "tests/ui/app/DesktopMain.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace quorvel {
namespace {

std::string quorvel() {
    return test::binDir() + "/Quorvel";
}

// A window's xdotool id and geometry; fields missing from xdotool's answer stay 0.
struct Window {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
};

// The mapped windows of the app (each of class "Quorvel").
std::vector<Window> appWindows() {
    std::vector<Window> windows;
    std::string ids;
    test::desktop->xdotool("search --onlyvisible --class ^Quorvel$", &ids);
    std::istringstream lines(ids);
    // Each id is asked for its geometry as the KEY=value lines of --shell output; a window whose
    // geometry cannot be read is skipped.
    for (std::string id; lines >> id;) {
        std::string shell;
        if (!test::desktop->xdotool("getwindowgeometry --shell " + id, &shell))
            continue;
        Window w{id};
        std::istringstream fields(shell);
        for (std::string line; std::getline(fields, line);) {
            const auto eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string key = line.substr(0, eq);
            const int value = std::atoi(line.c_str() + eq + 1);
            if (key == "X")
                w.x = value;
            else if (key == "Y")
                w.y = value;
            else if (key == "WIDTH")
                w.width = value;
            else if (key == "HEIGHT")
                w.height = value;
        }
        windows.push_back(w);
    }
    return windows;
}

// The welcome bubble is the app's only wide floating window while no popup is open.
int bubbles() {
    int count = 0;
    for (const auto& w : appWindows())
        count += w.width >= 300 && w.height >= 100;
    return count;
}

TEST(AppProcess, WithoutADisplayItExitsWithStatus2AndNamesTheCommandLine) {
    std::string out;
    // With DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM removed the app has no display to use, and
    // the status must still be 2 with a switch it does not know.
    const int status = test::run({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                                  "QT_QPA_PLATFORM", quorvel(), "--some-unknown-switch"},
                                 &out);
    EXPECT_EQ(status, 2);
    std::string err;
    // Run through sh with stderr joined to stdout, since the message naming --cli is read from
    // there.
    test::run({"/bin/sh", "-c",
               "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" + quorvel() + "' 2>&1"},
              &err);
    EXPECT_NE(err.find("--cli"), std::string::npos) << err;
}

TEST(AppProcess, FirstStartOfANewUserOpensOnboarding) {
    QUORVEL_REQUIRE_DESKTOP();
    test::TempDir runtime, config;
    ::chmod(runtime.path().c_str(), 0700);
    auto app = test::HeldProcess::spawn(
        {"/usr/bin/env",
         {"DISPLAY=" + test::desktop->display(), "XDG_RUNTIME_DIR=" + runtime.path(),
          "XDG_CONFIG_HOME=" + config.path(), "QT_QPA_PLATFORM=xcb", quorvel()},
         std::nullopt,
         false});
    ASSERT_TRUE(app);
    std::string found;
    EXPECT_TRUE(test::waitFor(15, [&] {
        // xdotool's name pattern is a regular expression, so each "." matches a space in the
        // window title.
        return test::desktop->xdotool("search --onlyvisible --pid " + std::to_string(app->pid()) +
                                          " --name ^Welcome.to.Quorvel$",
                                      &found) &&
               !found.empty();
    }));
}

TEST(AppProcess, SecondStartExits0AndTheRunningAppShowsTheWelcomeBubble) {
    QUORVEL_REQUIRE_DESKTOP();
    test::TempDir runtime, config;
    ::chmod(runtime.path().c_str(), 0700);
    std::filesystem::create_directories(config.path() + "/quorvel");
    // A user who finished onboarding and saw the bubble: nothing opens by itself.
    std::ofstream(config.path() + "/quorvel/settings.json")
        << R"({"onboardingDone": true, "welcomeShown": true, "hotKeyEnabled": false})";
    const std::vector<std::string> env = {
        "DISPLAY=" + test::desktop->display(), "XDG_RUNTIME_DIR=" + runtime.path(),
        "XDG_CONFIG_HOME=" + config.path(), "QT_QPA_PLATFORM=xcb"};
    std::vector<std::string> args = env;
    args.push_back(quorvel());
    auto app = test::HeldProcess::spawn({"/usr/bin/env", args, std::nullopt, false});
    ASSERT_TRUE(app);
    ASSERT_TRUE(test::waitFor(15, [] { return !appWindows().empty(); }))
        << "the tray icon never appeared";
    // A condition that never holds makes waitFor a plain two-second wait.
    test::waitFor(2, [] { return false; }); // would a bubble show by itself?
    EXPECT_EQ(bubbles(), 0);

    std::vector<std::string> second = {"/usr/bin/env"};
    second.insert(second.end(), env.begin(), env.end());
    second.push_back(quorvel());
    // Two further starts: each must exit 0 and leave the bubble count at 1, so a repeated start
    // does not stack a second bubble.
    for (int start = 0; start < 2; ++start) {
        EXPECT_EQ(test::run(second, nullptr, 20), 0);
        EXPECT_TRUE(test::waitFor(5, [] { return bubbles() == 1; }))
            << "start " << start + 2 << ": bubbles shown: " << bubbles();
    }
    EXPECT_TRUE(app->alive()) << "the running app ended";
}

} // namespace
} // namespace quorvel
