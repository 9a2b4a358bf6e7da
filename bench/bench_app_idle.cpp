// The tray app at rest and on a click (root; by hand or through run.sh, never in the test suite):
// a private X server with a tray host, one loop drive, the real Quorvel program. Measures the
// program's wake-ups (context switches of all its threads) and resident memory over 10 s idle,
// and the time from a click on the tray icon to the drive list window being mapped.
#include "tests/support/TestSupport.h"
#include "tests/ui/app/XServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace fs = std::filesystem;
using namespace quorvel::test;
using Clock = std::chrono::steady_clock;

namespace {

// Voluntary plus involuntary context switches of every thread of `pid`.
long contextSwitches(pid_t pid) {
    long total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                total += std::atol(line.c_str() + line.find(':') + 1);
    }
    return total;
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

int threads(pid_t pid) {
    int n = 0;
    for ([[maybe_unused]] const auto& t :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        ++n;
    return n;
}

// XTEST FakeInput, written out by hand (the xcb binding of XTEST is not installed): a pointer
// motion or button event as if from the real device, sent at once.
void fakeInput(xcb_connection_t* c, xcb_window_t root, uint8_t type, uint8_t detail, int16_t x = 0,
               int16_t y = 0) {
    static xcb_extension_t xtest = {"XTEST", 0};
    struct {
        uint8_t major, minor;
        uint16_t length;
        uint8_t type, detail;
        uint16_t pad0;
        uint32_t time, root, pad1[2];
        int16_t x, y;
        uint8_t pad2[7], device;
    } request{};
    static_assert(sizeof request == 36);
    request.type = type;
    request.detail = detail;
    request.root = root;
    request.x = x;
    request.y = y;
    iovec parts[4] = {};
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    xcb_protocol_request_t info = {2, &xtest, 2, 1};
    xcb_send_request(c, 0, parts + 2, &info);
    xcb_flush(c);
}

// Waits for the next MapNotify (mapped) or UnmapNotify of a top-level window.
bool waitFor(xcb_connection_t* c, uint8_t type, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            const uint8_t got = e->response_type & 0x7f;
            free(e);
            if (got == type)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

} // namespace

int main() {
    if (!isRoot()) {
        std::fprintf(stderr, "bench_app_idle needs root (loop drive)\n");
        return 2;
    }
    std::string why;
    auto x = XServer::start(true, &why);
    if (!x) {
        std::fprintf(stderr, "no X server: %s\n", why.c_str());
        return 2;
    }
    auto drive = LoopDrive::create({{"BENCHAPP" + std::to_string(::getpid() % 10000)}}, &why);
    if (!drive) {
        std::fprintf(stderr, "no drive: %s\n", why.c_str());
        return 2;
    }
    TempDir runtime, config;
    ::chmod(runtime.path().c_str(), 0700);
    fs::create_directories(config.path() + "/quorvel");
    std::ofstream(config.path() + "/quorvel/settings.json")
        << R"({"onboardingDone": true, "welcomeShown": true})";

    auto app = HeldProcess::spawn(
        {"/usr/bin/env",
         {"DISPLAY=" + x->display(), "XDG_RUNTIME_DIR=" + runtime.path(),
          "XDG_CONFIG_HOME=" + config.path(), "QT_QPA_PLATFORM=xcb", binDir() + "/Quorvel"},
         std::nullopt,
         false});
    std::string icon;
    if (!app || !quorvel::test::waitFor(15, [&] {
            return x->xdotool("search --onlyvisible --class ^Quorvel$", &icon) && !icon.empty();
        })) {
        std::fprintf(stderr, "the tray icon did not appear\n");
        return 1;
    }
    icon = icon.substr(0, icon.find('\n'));
    std::this_thread::sleep_for(std::chrono::seconds(2)); // start-up settles

    const pid_t pid = app->pid();
    const long before = contextSwitches(pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long idle = contextSwitches(pid) - before;
    const long rssIdle = residentKiB(pid);

    xcb_connection_t* c = xcb_connect(x->display().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);

    std::string where;
    x->xdotool("getwindowgeometry --shell " + icon, &where);
    int iconX = 0, iconY = 0;
    std::istringstream fields(where);
    for (std::string line; std::getline(fields, line);) {
        if (line.rfind("X=", 0) == 0)
            iconX = std::atoi(line.c_str() + 2) + 11;
        if (line.rfind("Y=", 0) == 0)
            iconY = std::atoi(line.c_str() + 2) + 11;
    }
    std::vector<double> millis;
    for (int i = 0; i < 11; ++i) {
        fakeInput(c, root, XCB_MOTION_NOTIFY, 0, int16_t(iconX), int16_t(iconY));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        while (xcb_generic_event_t* e = xcb_poll_for_event(c))
            free(e);
        const auto start = Clock::now();
        fakeInput(c, root, XCB_BUTTON_PRESS, 1);
        fakeInput(c, root, XCB_BUTTON_RELEASE, 1);
        if (!waitFor(c, XCB_MAP_NOTIFY, 5)) {
            std::fprintf(stderr, "click %d: the drive list did not open\n", i + 1);
            return 1;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (i > 0) // the first opening builds the window
            millis.push_back(ms);
        else
            std::printf("first click to shown: %.1f ms (builds the window)\n", ms);
        std::fprintf(stderr, "click %d: %.1f ms\n", i + 1, ms);
        x->xdotool("key Escape");
        if (!waitFor(c, XCB_UNMAP_NOTIFY, 5))
            std::fprintf(stderr, "click %d: the drive list did not close\n", i + 1);
        // Longer than the double-click interval, so each click is a click of its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    const long rssAfter = residentKiB(pid);
    xcb_disconnect(c);
    std::sort(millis.begin(), millis.end());

    std::printf("threads: %d\n", threads(pid));
    std::printf("idle 10 s with one drive: %ld context switches (all threads)\n", idle);
    std::printf("resident memory: %.1f MB idle, %.1f MB after opening the drive list\n",
                rssIdle / 1024.0, rssAfter / 1024.0);
    std::printf("click to shown, 10 clicks: median %.1f ms, "
                "min %.1f ms, max %.1f ms\n",
                millis[millis.size() / 2], millis.front(), millis.back());
    return 0;
}
