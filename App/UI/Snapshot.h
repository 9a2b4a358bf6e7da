#pragma once

#include "Core/Drive.h"

#include <QString>
#include <QWidget>
#include <functional>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quorvel {
class AppModel;
class Readiness;
} // namespace quorvel

namespace quorvel::ui {

// Quorvel --snapshot <out-dir> [<mount> …]: renders every view offscreen, light and dark, to PNG
// files for review and documentation. No window appears on screen.
class Snapshot {
public:
    static constexpr int done = 0;
    static constexpr int someFailed = 1;
    static constexpr int usage = 2;
    // Body text size of every render, in the bundled font, so pictures match across machines.
    static constexpr int basePixels = 13;

    // Builds a view afresh; called once per appearance, after the appearance is set.
    using View = std::function<std::unique_ptr<QWidget>()>;

    // The whole mode: picks the offscreen platform, creates the application with the fixed
    // font and runs. `words` are the arguments after "--snapshot".
    static int main(int& argc, char** argv, const std::vector<std::string>& words);

    // Needs a QApplication.
    static int run(const std::vector<std::string>& words);
    static int run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

    // Writes <folder>/<name>-light.png and <name>-dark.png, printing each written path on its own
    // line; true when both were written.
    static bool render(const View& view, const QString& folder, const QString& name,
                       std::ostream& out, qreal devicePixelRatio = 1.0);

    // The mount path as a path: absolute, without "." or ".." parts or a trailing slash.
    static std::string normalisedPath(const std::string& path);
    // The present drive that has this mount path, else a one-volume drive made for it.
    static Drive driveFor(const std::string& mountPath, const std::vector<Drive>& drives);
    // "readiness-" and the name of the drive's volume mounted at `mountPath` (the first volume
    // when none is), blanks (and slashes, line breaks and other control characters) replaced by
    // "-".
    static QString readinessName(const Drive& drive, const std::string& mountPath);
    // `name`, or `name`-2, -3, ... when it is in `taken`; the result is added to `taken`.
    static QString uniqueName(const QString& name, std::set<QString>& taken);
    // The details window's model for the drive of this mount path: a real scan, classified.
    static std::shared_ptr<Readiness> readiness(const Drive& drive);

    // The fixed renders, in order, with their views over `model` and the present drives.
    struct Entry {
        QString name;
        View view;
    };
    static std::vector<Entry> fixedRenders(AppModel& model, const std::vector<Drive>& drives);
};

} // namespace quorvel::ui
