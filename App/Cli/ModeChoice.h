#pragma once

#include <string>
#include <vector>

namespace quorvel {

// Which of the program's three modes the process arguments ask for.
struct ModeChoice {
    enum class Mode { app, cli, snapshot };
    Mode mode = Mode::app;
    std::vector<std::string> words; // the arguments after the first switch

    // `arguments` includes the program path; "--cli" wins over "--snapshot" wherever each stands.
    static ModeChoice choose(const std::vector<std::string>& arguments);
};

} // namespace quorvel
