#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// The words after "--cli", read into one command. Anything that forms no command is `usage`;
// "--help" or "-h" as the command asks for the usage itself (`help`).
struct CliCommand {
    enum class Kind { usage, help, list, scan, eject, ejectAll, helper, spotlight };
    enum class HelperSub { status, registerHelper, unregisterHelper, version, selftest };

    Kind kind = Kind::usage;
    std::string mount;               // scan, eject, spotlight
    bool files = false;              // scan --files
    bool closeSafe = false;          // eject --close-safe
    bool closeAsk = false;           // eject --close-ask
    std::vector<std::string> mounts; // eject-all
    HelperSub helper = HelperSub::status;
    std::optional<std::string> testMount; // helper selftest [mount]
    bool on = false;                      // spotlight on|off

    static CliCommand parse(const std::vector<std::string>& words);
};

} // namespace quorvel
