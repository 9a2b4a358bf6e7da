// The window program: the tray app and the screenshot mode. Quorvel starts it (by exec, with the
// arguments it was given) for everything but the command line; it is installed in
// libexec/quorvel/, out of the user's path.
#include "App/Cli/ModeChoice.h"
#include "App/Model/AppModel.h"
#include "App/UI/AppLauncher.h"
#include "App/UI/Snapshot.h"
#include "Core/ActionLog.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using quorvel::ModeChoice;
    const ModeChoice choice = ModeChoice::choose(std::vector<std::string>(argv, argv + argc));
    switch (choice.mode) {
    case ModeChoice::Mode::snapshot:
        return quorvel::ui::Snapshot::main(argc, argv, choice.words);
    case ModeChoice::Mode::cli:
    case ModeChoice::Mode::help:
    case ModeChoice::Mode::version:
        // Quorvel answers these itself and never passes them on.
        std::fputs("this is the window program of Quorvel; run Quorvel itself\n", stderr);
        return 2;
    case ModeChoice::Mode::app:
        break;
    }
    // Unknown arguments are ignored: the app starts normally.
    const int code = quorvel::ui::AppLauncher::run(argc, argv);
    quorvel::ActionLog::shared().flush();
    // Work abandoned at quit (a udisks call waiting for a password) may still use what static
    // destructors would free: leave without them.
    if (quorvel::AppModel::leftWorkBehind()) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
