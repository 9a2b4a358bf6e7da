#pragma once

#include <QString>
#include <functional>

namespace quorvel::ui {

// Opens a folder in the desktop's file manager through xdg-open and tells whether that worked:
// false when xdg-open is missing or reports that no program can open the folder.
class FolderOpener {
public:
    static constexpr const char* program = "/usr/bin/xdg-open";
    // `done` runs on the main thread once the outcome is known; a file manager that is still
    // starting after a few seconds counts as opened.
    static void open(const QString& folder, std::function<void(bool opened)> done);
};

} // namespace quorvel::ui
