/*
 * Finds a program that opens the desktop's panel or extension settings. Each entry of
 * XDG_CURRENT_DESKTOP is compared case-insensitively against a fixed table, in the variable's
 * order and then the table's. The first candidate whose program is found gives the path and its
 * arguments. findInPath looks only in absolute PATH folders.
 */
#include "App/Desktop/PanelSettings.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace quorvel {

namespace {

struct Candidate {
    std::string_view desktop; // one entry of XDG_CURRENT_DESKTOP, compared case-insensitively
    std::string_view program;
    std::vector<std::string> arguments;
};

bool sameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Lowers ASCII letters only, independent of the locale.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Two GNOME rows: gnome-extensions-app is tried only when extension-manager is not found.
const std::vector<Candidate>& candidates() {
    // GNOME has no tray of its own: the page to open is where extensions are switched on.
    static const std::vector<Candidate> list = {
        {"XFCE", "xfce4-panel", {"--preferences"}},
        {"X-Cinnamon", "cinnamon-settings", {"applets"}},
        {"Cinnamon", "cinnamon-settings", {"applets"}},
        {"Budgie", "budgie-desktop-settings", {}},
        {"GNOME", "extension-manager", {}},
        {"GNOME", "gnome-extensions-app", {}},
    };
    return list;
}

} // namespace

std::optional<PanelSettings::Command> PanelSettings::command(std::string_view currentDesktop,
                                                             const ProgramLookup& find) {
    std::vector<std::string_view> desktops;
    // "<=" lets the last piece be read. Empty pieces from "::" or an edge colon are skipped.
    // "ubuntu:GNOME" gives {"ubuntu", "GNOME"}, and only GNOME matches.
    for (size_t start = 0; start <= currentDesktop.size();) {
        const size_t end = std::min(currentDesktop.find(':', start), currentDesktop.size());
        if (end > start)
            desktops.push_back(currentDesktop.substr(start, end - start));
        start = end + 1;
    }
    for (std::string_view desktop : desktops)
        for (const Candidate& candidate : candidates())
            if (sameWord(desktop, candidate.desktop))
                if (auto path = find(std::string(candidate.program)))
                    return Command{*path, candidate.arguments};
    return std::nullopt;
}

std::optional<PanelSettings::Command> PanelSettings::command() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    // An unset variable gives no desktops and so no command.
    return command(desktop ? desktop : "", findInPath);
}

std::optional<std::string> PanelSettings::findInPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    // The default list is used only when PATH is unset. A PATH set to "" yields one empty folder,
    // which is skipped, so nothing is found.
    const std::string_view folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t start = 0; start <= folders.size();) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::string_view folder = folders.substr(start, end - start);
        start = end + 1;
        if (folder.empty() || folder.front() != '/')
            continue; // a relative entry would depend on the working folder
        std::string candidate = std::string(folder) + "/" + name;
        // The first absolute folder holding an entry this process may execute wins.
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

} // namespace quorvel
