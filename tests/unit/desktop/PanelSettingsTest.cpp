// Which page "Open System Tray Settings" opens on which desktop.
#include "App/Desktop/PanelSettings.h"

#include <gtest/gtest.h>
#include <set>

using quorvel::PanelSettings;
using Command = PanelSettings::Command;

TEST(PanelSettings, CommandForTheDesktop) {
    // Programs installed on the imagined machine, by name.
    const std::set<std::string> installed = {"xfce4-panel", "cinnamon-settings",
                                             "gnome-extensions-app"};
    const PanelSettings::ProgramLookup find =
        [&](const std::string& name) -> std::optional<std::string> {
        if (installed.count(name))
            return "/usr/bin/" + name;
        return std::nullopt;
    };
    struct Case {
        const char* desktop;
        std::optional<Command> expected;
    };
    const Case cases[] = {
        {"XFCE", Command{"/usr/bin/xfce4-panel", {"--preferences"}}},
        {"X-Cinnamon", Command{"/usr/bin/cinnamon-settings", {"applets"}}},
        // Listed desktops are tried in order; names compare without regard to case.
        {"ubuntu:GNOME", Command{"/usr/bin/gnome-extensions-app", {}}},
        {"gnome", Command{"/usr/bin/gnome-extensions-app", {}}},
        // No page of its own, or its program is missing: the bubble only closes.
        {"KDE", std::nullopt},
        {"Budgie:GNOME", Command{"/usr/bin/gnome-extensions-app", {}}},
        {"Budgie", std::nullopt},
        {"", std::nullopt},
        {"::", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktop);
        EXPECT_EQ(PanelSettings::command(c.desktop, find), c.expected);
    }
}

TEST(PanelSettings, FindsOnlyThroughAbsoluteFoldersOfThePath) {
    const char* saved = std::getenv("PATH");
    const std::string keep = saved ? saved : "";
    setenv("PATH", "relative/bin:/nonexistent:/bin", 1);
    EXPECT_EQ(PanelSettings::findInPath("sh"), std::optional<std::string>("/bin/sh"));
    EXPECT_EQ(PanelSettings::findInPath("no-such-program-here"), std::nullopt);
    setenv("PATH", keep.c_str(), 1);
}
