#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel {

// Starting the app at login: the user's XDG autostart entry
// $XDG_CONFIG_HOME/autostart/quorvel.desktop (~/.config when the variable is unset or relative).
class LoginItem {
public:
    // The entry's path under the current environment.
    static std::filesystem::path entryPath();

    // True when the entry exists and does not say Hidden=true (the desktop's "off" switch).
    static bool isEnabled();

    // Writes (true) or removes (false) the entry. Nothing on success, the system's error text on
    // failure; a failure leaves the entry as it was. The entry starts `program`, by default the
    // Quorvel program of this installation (or build).
    static std::optional<std::string> set(bool enabled);
    static std::optional<std::string> set(bool enabled, const std::filesystem::path& program);

    // The entry's text for a program path (the Exec value quoted as desktop entries require).
    static std::string entryText(const std::filesystem::path& program);
};

} // namespace quorvel
