#pragma once

#include <span>
#include <string_view>

namespace quorvel {

// The words of user-visible texts that name the platform. Texts are composed from these, so the
// whole mapping from the Mac wording sits in one place.
struct PlatformTerm {
    std::string_view macOS; // what the Mac version of a text says
    std::string_view here;  // what this build shows
};

namespace PlatformTerms {

inline constexpr PlatformTerm system{"macOS", "Linux"};
inline constexpr PlatformTerm systemHelper{"macOS helper", "system helper"};
inline constexpr PlatformTerm systemHelpers{"macOS helpers", "system helpers"};
// The badge on a holder that belongs to the system.
inline constexpr PlatformTerm systemBadge{"macOS", "System"};
inline constexpr PlatformTerm indexer{"Spotlight", "Tracker"};
inline constexpr PlatformTerm menuBar{"menu bar", "system tray"};
inline constexpr PlatformTerm hotKey{"⌥⌘E", "Ctrl+Alt+E"};
inline constexpr PlatformTerm computer{"Mac", "computer"};
inline constexpr PlatformTerm dock{"Dock", "taskbar"};
inline constexpr PlatformTerm settingsApp{"System Settings", "Settings"};
// Instructions that only make sense on a Mac, with the Linux instruction.
inline constexpr PlatformTerm menuBarSettings{"System Settings → Menu Bar",
                                              "your desktop's panel settings"};
inline constexpr PlatformTerm applicationsFolder{"the Applications folder",
                                                 "a system-wide installation"};
// Full access is unavailable: the Mac answer moves the app; here systemd or the units are missing.
inline constexpr PlatformTerm fullAccessInstall{
    "Move Quorvel to the Applications folder to use full access.",
    "Full access needs systemd and the helper's units: install Quorvel system-wide (cmake "
    "--install), run “systemctl daemon-reload”, then open Settings again."};
// Title-case name of the place the app's icon lives, for button labels.
inline constexpr PlatformTerm menuBarTitle{"Menu Bar", "System Tray"};
// A tray may sit at any edge of the screen, so the bubble does not say where.
inline constexpr PlatformTerm upHere{"up here", "here"};
inline constexpr PlatformTerm upThere{"up there", "there"};
// Why an icon may not show: the notch on a Mac; a desktop without a tray here.
inline constexpr PlatformTerm hiddenIconHint{
    "On a Mac with a camera notch, a full menu bar hides icons behind it. Quit an app you don't "
    "need, or hold ⌘ and drag other icons out of the menu bar.",
    "Some desktops, GNOME among them, show tray icons only with an extension such as "
    "“AppIndicator and KStatusNotifierItem Support”. Install it and switch it on."};
inline constexpr PlatformTerm autoHideHint{
    "If your menu bar hides itself, move the pointer to the top of the screen.",
    "If your panel hides itself, move the pointer to the edge of the screen where it sits."};

// Every entry above, in this order.
std::span<const PlatformTerm> all();

} // namespace PlatformTerms

} // namespace quorvel
