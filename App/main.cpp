// Quorvel, the program a user runs. The command line runs here, in a process that loads no window
// toolkit; the tray app and the screenshot mode are the window program, which this process
// becomes (same pid, same arguments), so its exit status and its hand-over to a running app are
// the window program's own.
#include "App/Cli/CLI.h"
#include "App/Cli/CliFormat.h"
#include "App/Cli/ModeChoice.h"
#include "Core/ActionLog.h"
#include "Shared/ProgramPaths.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int usageOrFailure = 2;

int startWindowProgram(char** argv) {
    const std::string program =
        quorvel::ProgramPaths::windowProgramFor(quorvel::ProgramPaths::ownProgram());
    ::execv(program.c_str(), argv);
    const int error = errno;
    std::cerr << "Quorvel: cannot start the window app " << program << ": " << std::strerror(error)
              << "\n"
              << "(the command line still works: Quorvel --cli list)" << std::endl;
    return usageOrFailure;
}

} // namespace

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
    case ModeChoice::Mode::help:
        std::cout << quorvel::cliformat::programUsage() << std::flush;
        return 0;
    case ModeChoice::Mode::version:
        std::cout << "Quorvel " QUORVEL_VERSION " (" QUORVEL_BUILD ")" << std::endl;
        return 0;
    case ModeChoice::Mode::snapshot:
    case ModeChoice::Mode::app:
        break;
    }
    return startWindowProgram(argv);
}
