// Builds device folders with the mklibrary tool, for tests and benchmarks.
#pragma once

#include <string>
#include <vector>

// Runs the built mklibrary with `args` (without DIR) and DIR; returns true on success,
// else false with the tool's output in *error.
bool MakeLibrary(const std::string& dir, const std::vector<std::string>& args, std::string* error = nullptr);

// Writes `description` (the --from format) to a file and builds DIR from it.
bool MakeLibraryFrom(const std::string& dir, const std::string& description, std::string* error = nullptr);
