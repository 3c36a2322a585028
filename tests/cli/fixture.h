// What the command-line tests share: a simulated device over a library of
// their own, a private home, and looks at the folders the program wrote.
#pragma once

#include "tests/cli/program.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/temp.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

std::vector<std::string> Lines(const std::string& text);
bool IsFile(const std::string& path);
// The regular files below `root` (relative paths, the program's own folder
// left out), but those whose path begins with `skip`.
std::vector<std::string> Files(const std::string& root, const std::string& skip = "\x01");
// How often each content occurs among the files.
std::map<std::string, int> Contents(const std::string& root, const std::vector<std::string>& files);
// Part files anywhere below `root`.
std::vector<std::string> PartFiles(const std::string& root);

class CommandLine : public ::testing::Test {
protected:
    // A device over `description` (mklibrary's --from format) or mklibrary's
    // `args`, started with `simArgs`.
    void Device(const std::vector<std::string>& args, const std::vector<std::string>& simArgs = {});
    void DeviceFrom(const std::string& description, const std::vector<std::string>& formatArgs,
                    const std::vector<std::string>& simArgs = {});

    ScopedHome home;
    TempDir media, work;
    std::string backup = work / "backup";
    std::unique_ptr<SimDevice> sim;
};
