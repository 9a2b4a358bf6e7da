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

// Every entry above, in this order.
std::span<const PlatformTerm> all();

} // namespace PlatformTerms

} // namespace quorvel
