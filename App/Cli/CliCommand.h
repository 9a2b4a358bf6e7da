#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// The words after "--cli", read into one command. Anything that forms no command is `usage`:
// an option the command does not know, a word too few, a second mount path where a command acts on
// one ("eject A B" would eject only A), or a word after "indexing on|off <mount>". The words that
// "list" and "helper status|register|unregister|version" take none of are ignored. "--help" or
// "-h" alone asks for the usage itself (`help`). Options may stand before or after the mount path.
// The indexing switch also answers to its first name, "spotlight", so scripts written for it keep
// working.
struct CliCommand {
    enum class Kind { usage, help, list, scan, eject, ejectAll, helper, indexing };
    enum class HelperSub { status, registerHelper, unregisterHelper, version, selftest };

    Kind kind = Kind::usage;
    std::string mount;               // scan, eject, indexing
    bool files = false;              // scan --files
    bool closeSafe = false;          // eject --close-safe
    bool closeAsk = false;           // eject --close-ask
    std::vector<std::string> mounts; // eject-all
    HelperSub helper = HelperSub::status;
    std::optional<std::string> testMount; // helper selftest [mount]
    bool on = false;                      // indexing on|off

    static CliCommand parse(const std::vector<std::string>& words);
};

} // namespace quorvel
