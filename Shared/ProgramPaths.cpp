/*
 * Works out where the app's programs are from one another. ownProgram reads the /proc/self/exe
 * link. windowProgramFor takes the environment variable when it is set, else joins a relative
 * folder to the given program's folder. userProgramFor undoes that join, but only for a file named
 * like the window program.
 */
#include "Shared/ProgramPaths.h"

#include "Shared/InstallPaths.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quorvel::ProgramPaths {

namespace fs = std::filesystem;

std::string ownProgram() {
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    // The error_code overload reports failure instead of throwing, so an unreadable link gives an
    // empty string.
    return ec ? std::string() : program.string();
}

std::string windowProgramFor(const std::string& appProgram) {
    if (const char* given = std::getenv(std::string(windowProgramVariable).c_str());
        given && *given)
        return given;
    const fs::path folder =
        fs::path(appProgram).parent_path() / fs::path(InstallPaths::libexecFromBin);
    // lexically_normal folds any ".." in the joined folder without touching the disk, so the path
    // may name a file that does not exist.
    return (folder / InstallPaths::windowProgramName).lexically_normal().string();
}

std::string userProgramFor(const std::string& program) {
    const fs::path path(program);
    if (path.filename() != InstallPaths::windowProgramName)
        return program;
    const fs::path folder = path.parent_path() / fs::path(InstallPaths::binFromLibexec);
    return (folder / InstallPaths::appProgramName).lexically_normal().string();
}

} // namespace quorvel::ProgramPaths
