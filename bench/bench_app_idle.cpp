// The tray app at rest and on a click (root; by hand or through run.sh, never in the test suite):
// a private X server with a tray host, one loop drive held by a process, the real Quorvel program
// (which becomes the window program). Measures the program's wake-ups (context switches of all
// its threads) and resident memory over 10 s idle, the time from a click on the tray icon to the
// drive list window being mapped, and the resident memory once the drive's eject has been refused
// and its details window is open.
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

// Waits for the next MapNotify (mapped) or UnmapNotify of a top-level window; its window, or 0.
xcb_window_t waitFor(xcb_connection_t* c, uint8_t type, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            const uint8_t got = e->response_type & 0x7f;
            xcb_window_t window = 0;
            if (got == XCB_MAP_NOTIFY)
                window = reinterpret_cast<xcb_map_notify_event_t*>(e)->window;
            else if (got == XCB_UNMAP_NOTIFY)
                window = reinterpret_cast<xcb_unmap_notify_event_t*>(e)->window;
            free(e);
            if (got == type)
                return window;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return 0;
}

struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
};

// A top-level window's place on the screen.
Frame frameOf(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
    Frame f;
    if (auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr)) {
        f.width = g->width;
        f.height = g->height;
        free(g);
    }
    if (auto* t = xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr)) {
        f.x = t->dst_x;
        f.y = t->dst_y;
        free(t);
    }
    return f;
}

// Moves the pointer there and lets the move settle, dropping the events it caused.
void pointAt(xcb_connection_t* c, xcb_window_t root, int x, int y) {
    fakeInput(c, root, XCB_MOTION_NOTIFY, 0, int16_t(x), int16_t(y));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (xcb_generic_event_t* e = xcb_poll_for_event(c))
        free(e);
}

void click(xcb_connection_t* c, xcb_window_t root) {
    fakeInput(c, root, XCB_BUTTON_PRESS, 1);
    fakeInput(c, root, XCB_BUTTON_RELEASE, 1);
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
    // A label of this run alone, so its mount path meets no other run's.
    auto drive = LoopDrive::create({{"QBAPP" + std::to_string(::getpid())}}, &why);
    if (!drive) {
        std::fprintf(stderr, "no drive: %s\n", why.c_str());
        return 2;
    }
    // Keeps the drive busy, so its eject is refused and the details window explains it.
    auto holder = HeldProcess::holder(
        {"--read", drive->makeFile("notes.txt"), "--cwd", drive->mountPaths().at(0)});
    if (!holder)
        return 2;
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
    Frame list;
    for (int i = 0; i < 11; ++i) {
        pointAt(c, root, iconX, iconY);
        const auto start = Clock::now();
        click(c, root);
        const xcb_window_t shown = waitFor(c, XCB_MAP_NOTIFY, 5);
        if (!shown) {
            std::fprintf(stderr, "click %d: the drive list did not open\n", i + 1);
            return 1;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (i > 0) // the first opening builds the window
            millis.push_back(ms);
        else
            std::printf("first click to shown: %.1f ms (builds the window)\n", ms);
        std::fprintf(stderr, "click %d: %.1f ms\n", i + 1, ms);
        list = frameOf(c, root, shown);
        x->xdotool("key Escape");
        if (!waitFor(c, XCB_UNMAP_NOTIFY, 5))
            std::fprintf(stderr, "click %d: the drive list did not close\n", i + 1);
        // Longer than the double-click interval, so each click is a click of its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    const long rssList = residentKiB(pid);

    // The drive's eject button: the right end of the list's first row, under the "Drives" title.
    pointAt(c, root, iconX, iconY);
    click(c, root);
    if (!waitFor(c, XCB_MAP_NOTIFY, 5)) {
        std::fprintf(stderr, "the drive list did not open for the eject\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pointAt(c, root, list.x + list.width - 26, list.y + 49);
    click(c, root);

    // Away from the button, so no tool tip maps a window of its own.
    fakeInput(c, root, XCB_MOTION_NOTIFY, 0, 5, 700);
    Frame details;
    const auto refused = Clock::now() + std::chrono::seconds(30);
    while (details.height < 100 && Clock::now() < refused)
        if (const xcb_window_t w = waitFor(c, XCB_MAP_NOTIFY, 1))
            details = frameOf(c, root, w);
    if (details.height < 100) {
        std::fprintf(stderr, "the details window did not open\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3)); // its scan and rows settle
    const long rssDetails = residentKiB(pid);
    xcb_disconnect(c);
    std::sort(millis.begin(), millis.end());

    std::printf("threads: %d\n", threads(pid));
    std::printf("idle 10 s with one drive: %ld context switches (all threads)\n", idle);
    std::printf("resident memory: %.1f MB idle, %.1f MB after opening the drive list, %.1f MB "
                "with the details window open (%dx%d)\n",
                rssIdle / 1024.0, rssList / 1024.0, rssDetails / 1024.0, details.width,
                details.height);
    std::printf("click to shown, 10 clicks: min %.1f ms, median %.1f ms, max %.1f ms\n",
                millis.front(), (millis[4] + millis[5]) / 2, millis.back());
    return 0;
}
