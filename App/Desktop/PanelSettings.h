#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The desktop's own page for its panel or tray, where the user allows or brings back a tray
// icon.
class PanelSettings {
public:
    struct Command {
        std::string program; // absolute path
        std::vector<std::string> arguments;
        bool operator==(const Command&) const = default;
    };
    // Absolute path of an installed program by name, or none.
    using ProgramLookup = std::function<std::optional<std::string>(const std::string& name)>;

    // The command for the desktop named by `currentDesktop` (XDG_CURRENT_DESKTOP, a
    // colon-separated list); none when that desktop has no such page or its program is missing.
    static std::optional<Command> command(std::string_view currentDesktop,
                                          const ProgramLookup& find);
    // The same for this session: $XDG_CURRENT_DESKTOP and the folders of $PATH.
    static std::optional<Command> command();
    // Searches the absolute folders of $PATH for an executable file.
    static std::optional<std::string> findInPath(const std::string& name);
};

} // namespace quorvel
