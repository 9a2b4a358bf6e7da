#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// How the app's two programs find each other: Quorvel (what a user runs, in bin/) and the window
// program (in libexec/quorvel/), by the same relative rule installed and in the build tree.
namespace ProgramPaths {

// Names another window program for Quorvel to start (tests).
inline constexpr std::string_view windowProgramVariable = "QUORVEL_WINDOW_PROGRAM";

// The file this process runs; empty when it cannot be read.
std::string ownProgram();

// The window program that the Quorvel at `appProgram` starts: the variable's value when it is
// set, else libexec/quorvel/<window program> beside Quorvel's bin folder.
std::string windowProgramFor(const std::string& appProgram);

// The program a login item or a desktop entry should start so a user gets the app as from the
// menu: the Quorvel beside the window program when `program` is the window program, else
// `program` itself.
std::string userProgramFor(const std::string& program);

} // namespace ProgramPaths

} // namespace quorvel
