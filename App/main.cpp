#include "App/Cli/CLI.h"
#include "App/Cli/ModeChoice.h"
#include "App/UI/AppLauncher.h"
#include "App/UI/Snapshot.h"
#include "Core/ActionLog.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using quorvel::ModeChoice;
    const ModeChoice choice = ModeChoice::choose(std::vector<std::string>(argv, argv + argc));
    switch (choice.mode) {
    case ModeChoice::Mode::cli: {
        const int code = quorvel::CLI::run(choice.words);
        // The log writes on a thread of its own; nothing it was given may be lost at exit.
        quorvel::ActionLog::shared().flush();
        return code;
    }
    case ModeChoice::Mode::snapshot:
        return quorvel::ui::Snapshot::main(argc, argv, choice.words);
    case ModeChoice::Mode::app:
        break;
    }
    // Unknown arguments are ignored: the app starts normally.
    const int code = quorvel::ui::AppLauncher::run(argc, argv);
    quorvel::ActionLog::shared().flush();
    return code;
}
