// Where the program keeps its settings, spool directories and logs.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Name of the environment variable that moves the program directory elsewhere
// (tests and packagers give each instance its own directory this way).
inline constexpr const char* kProgramDirEnv = "TIRZEL_PROGRAM_DIR";

// The directory of the running executable, or the directory named by
// TIRZEL_PROGRAM_DIR; no trailing slash. Libraries use their host program's.
std::string GetProgramDirectory();
// The directory of the running executable itself, whatever TIRZEL_PROGRAM_DIR
// says; no trailing slash.
std::string GetExecutableDirectory();
// The program directory joined with a relative name ("GORVAN.INI", "Q/").
std::string ProgramPath(std::string_view relative);
// Joins two path pieces with exactly one '/'. An absolute second piece wins.
std::string JoinPath(std::string_view dir, std::string_view name);
// Overrides the program directory for this process (tests); empty restores.
void SetProgramDirectoryForTesting(const std::string& dir);

}  // namespace platform
