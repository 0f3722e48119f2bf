// The program's own folder and file name.
#pragma once

#include <string>

namespace platform {

// Folder of the running program with a trailing '/'. The environment variable QZ_APPDIR,
// when set and non-empty, replaces it (tests and packaging put conf.ini and modules there).
// A program started from a sealed copy (self-update) has no folder of its own: it is the
// working folder it was started in.
std::string program_folder();

// File name of the running program, without its folder (a sealed copy's: its label).
std::string program_file_name();

}  // namespace platform
