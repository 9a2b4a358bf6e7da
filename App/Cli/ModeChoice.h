#pragma once

#include <string>
#include <vector>

namespace quorvel {

// Which of the program's three modes the process arguments ask for, or whether they ask only for
// the usage or the version (which start no mode and touch no running app).
struct ModeChoice {
    enum class Mode { app, cli, snapshot, help, version };
    Mode mode = Mode::app;
    std::vector<std::string> words; // the arguments after the first switch

    // `arguments` includes the program path; "--cli" wins over "--snapshot" wherever each stands.
    // Without either, the first "--help", "-h" or "--version" decides; other words start the app.
    static ModeChoice choose(const std::vector<std::string>& arguments);
};

} // namespace quorvel
