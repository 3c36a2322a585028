// The command line: back up or list a device's library from a terminal, a
// script or a timer, on the window's jobs and rules, without a window: no
// display is looked for and no toolkit started. Core code, no wx.
#pragma once

#include <string>

struct CommandLine {
    enum class Mode { kWindow, kHelp, kVersion, kBackup, kList };
    Mode mode = Mode::kWindow;
    std::string folder;  // --backup DIR; empty: the window's destination
    std::string udid;    // --udid: the device to read; empty: the only one attached
    double wait = -1;    // --wait SECONDS; below 0: not given, fail at once
    int oneFolder = -1;  // --one-folder 1, --folders 0; -1: as the settings say
    bool json = false;   // --json
    bool quiet = false;  // --quiet
};

// How the command line ends, as its manual page and --help tell.
enum CommandLineStatus {
    kExitCopied = 0,        // everything copied (or listed)
    kExitNotAllCopied = 1,  // some tracks not copied; they are listed
    kExitUsage = 2,         // a wrong command line, or several devices and none picked
    kExitNoDevice = 3,      // no device, or it does not trust this computer
    kExitUnreadable = 4,    // the library could not be read
    kExitLocalFault = 5,    // a fault on this computer: HOME, the disk, the destination
    kExitStopped = 6,       // stopped by a signal (Ctrl+C, SIGTERM, SIGHUP)
};

// The --help text; its first line begins "Usage: tunesluice ".
extern const char kUsageText[];

// Reads the arguments. --help and --version answer as soon as they are met.
// False with the reason, naming the argument, when the command line is
// wrong; the program then exits with kExitUsage.
bool ParseCommandLine(int argc, char** argv, CommandLine* line, std::string* error);

// Runs --backup or --list and returns the exit status. Standard output
// carries the program's own output (the progress, the outcome, the list);
// the diagnostic lines the jobs and the device layer write there go to
// standard error instead (none with --quiet).
int RunCommandLine(const CommandLine& line);
