// The program run as a process for the command-line tests: without a
// display, its standard output on a pipe (or a terminal), its standard
// error in a file.
#pragma once

#include "tests/support/temp.h"

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

class Program {
public:
    // `environment`: variables to set ("" unsets one). DISPLAY and
    // WAYLAND_DISPLAY are unset unless given; TUNESLUICE_MOBILEDEVICE is
    // unset, so that the program finds its own device library.
    struct Options {
        std::map<std::string, std::string> environment;
        bool terminal = false;  // standard input and output on a terminal of 100 columns
    };

    explicit Program(const std::vector<std::string>& args) : Program(args, Options()) {}
    Program(const std::vector<std::string>& args, const Options& options);
    ~Program();  // kills the process if it still runs
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t Pid() const { return m_pid; }
    // Reads standard output until it holds `part`, for up to `ms`; all it holds.
    std::string ReadUntil(const std::string& part, int ms = 30000);
    // Writes to standard input (terminal only).
    void Type(const std::string& text);
    // Waits up to `ms` for the exit: its status, 128 + the signal that ended
    // it, or -1 when it still runs.
    int Wait(int ms = 60000);
    const std::string& Out() const { return m_out; }
    std::string Err() const { return ReadFile(m_errPath); }

private:
    bool ReadSome(int ms);

    TempDir m_dir;
    std::string m_errPath;
    pid_t m_pid = -1;
    int m_outFd = -1;
    std::string m_out;
    int m_status = -1;
};

// Runs the program to its end.
struct Ran {
    int status;
    std::string out, err;
};
Ran RunProgram(const std::vector<std::string>& args, const Program::Options& options = Program::Options());

// Writes a settings file of 21 little-endian words: the defaults (1, the
// last word 0) with `words` changed (index, value).
std::string SettingsBytes(const std::map<int, int>& words);
