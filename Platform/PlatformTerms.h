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
inline constexpr PlatformTerm hotKeyWords{"Option-Command-E", "Ctrl+Alt+E"};
inline constexpr PlatformTerm fileManager{"Finder", "Files"};
inline constexpr PlatformTerm diskUtility{"Disk Utility", "Disks"};
inline constexpr PlatformTerm settingsApp{"System Settings", "Settings"};
// Where the user approves the helper. Here approval happens in the password prompt of the
// registration itself.
inline constexpr PlatformTerm loginItemsSettings{"System Settings › General › Login Items",
                                                 "the password prompt"};
inline constexpr PlatformTerm applicationsFolder{"Applications folder", "system's program folder"};

// Every entry above, for views that list them and for checks that none is empty.
std::span<const PlatformTerm> all();

} // namespace PlatformTerms

} // namespace quorvel
