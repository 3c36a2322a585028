// Where the program finds a file of its own that is installed beside it
// (the device library, the reader): relative to the running program, since
// the build tree is laid out like the installed tree, unless an environment
// variable names another.
#pragma once

#include <string>

// $`variable` when set and not empty; else the folder of the running
// program followed by "/" and `relative`.
std::string OwnFile(const char* variable, const char* relative);
