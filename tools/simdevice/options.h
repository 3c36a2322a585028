// Command line of the simulated device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class Pairing { Paired, Unpaired, Trust, Deny, Invalid };

enum class FaultKind { OpenFail, ReadFail, Size, ZeroRead, Unlistable, ExtraName };

struct FaultRule {
    FaultKind kind;
    std::string path;  // device path, normalised ("/", "/a/b")
    std::string arg;   // decoded; meaning depends on kind
    uint64_t bytes = 0;  // read-fail: bytes delivered before reads fail
};

struct Options {
    std::string socket;
    std::string root;
    std::string udid = "00008030-001A2B3C4D5E6F70";
    std::string name = "Simulated iPhone";
    std::string productVersion = "14.8";
    std::string productType = "iPhone12,8";
    std::string activationState = "Activated";
    Pairing pairing = Pairing::Paired;
    uint64_t trustDelayMs = 0;  // how long the user takes to answer the Trust dialog
    bool locked = false;        // starts locked with a passcode
    bool sessionRefused = false;
    bool lockdownUnreachable = false;
    bool afcRefused = false;
    bool detached = false;
    uint64_t latencyUs = 0;
    double rateMBps = 0;  // 0 = no bandwidth cap
    std::vector<FaultRule> faults;
    bool verbose = false;
    bool help = false;
    // --control: send this line to the control socket of the simulator at
    // `socket`, print its reply and exit; no simulator is started.
    std::string control;
    bool hasControl = false;
};

// Fills `opts` from argv. Returns false with a message in `error` on a bad
// command line.
bool ParseOptions(int argc, char** argv, Options& opts, std::string& error);
// 1 to 40 letters, digits or '-'.
bool ValidUdid(const std::string& udid);

// The --help text.
std::string UsageText();

// Lexical form of a device path: leading "/", no empty, "." or ".." parts
// ("..") stops at the root).
std::string NormalizeDevicePath(const std::string& path);
