#pragma once

#include "App/Model/Terms.h"

namespace quorvel {

// The windows' words that name parts of the desktop, and their sentences about it; the words the
// model says too are in App/Model/Terms.h.
namespace PlatformTerms {

// The badge on a holder that belongs to the system.
inline constexpr PlatformTerm systemBadge = "System";
inline constexpr PlatformTerm menuBar = "system tray";
inline constexpr PlatformTerm hotKey = "Ctrl+Alt+E";
inline constexpr PlatformTerm dock = "taskbar";
inline constexpr PlatformTerm menuBarSettings = "your desktop's panel settings";
// Full access cannot be had: the helper's service is not there (or systemd does not run).
inline constexpr PlatformTerm fullAccessInstall =
    "Full access needs Quorvel's helper service, which isn't installed on this computer.";
// Title-case name of the place the app's icon lives, for button labels.
inline constexpr PlatformTerm menuBarTitle = "System Tray";
// A tray may sit at any edge of the screen, so the bubble does not say where.
inline constexpr PlatformTerm upHere = "here";
inline constexpr PlatformTerm upThere = "there";
// Why a tray icon may not show.
inline constexpr PlatformTerm hiddenIconHint =
    "Some desktops, GNOME among them, show tray icons only with an extension such as "
    "“AppIndicator and KStatusNotifierItem Support”. Install it and switch it on.";
inline constexpr PlatformTerm autoHideHint =
    "If your panel hides itself, move the pointer to the edge of the screen where it sits.";

} // namespace PlatformTerms

} // namespace quorvel
