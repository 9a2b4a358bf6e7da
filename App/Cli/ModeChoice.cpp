/*
 * Picks the mode in two passes over the arguments after the program path. The first pass looks for
 * the switches that take the remaining words, and the second looks for help or version.
 */
#include "App/Cli/ModeChoice.h"

#include <algorithm>

namespace quorvel {

ModeChoice ModeChoice::choose(const std::vector<std::string>& arguments) {
    ModeChoice choice;
    // Only the program path (or nothing) means the app, with no words.
    if (arguments.size() < 2)
        return choice;
    // The program path is never a switch.
    const auto first = arguments.begin() + 1;
    for (const auto& [flag, mode] :
         {std::pair{"--cli", Mode::cli}, std::pair{"--snapshot", Mode::snapshot}}) {
        // The whole list is searched for "--cli" before "--snapshot", so {"prog", "--snapshot",
        // "x", "--cli", "list"} gives cli with words {"list"}.
        const auto it = std::find(first, arguments.end(), flag);
        if (it != arguments.end()) {
            choice.mode = mode;
            choice.words.assign(it + 1, arguments.end());
            return choice;
        }
    }
    // The first match wins: {"prog", "--version", "--help"} gives version.
    for (auto it = first; it != arguments.end(); ++it) {
        if (*it == "--help" || *it == "-h") {
            choice.mode = Mode::help;
            return choice;
        }
        if (*it == "--version") {
            choice.mode = Mode::version;
            return choice;
        }
    }
    return choice;
}

} // namespace quorvel
