// A stand-in for tunesluice-reader that looks at what it was given instead
// of reading: a test binary becomes one when the program starts it as its
// reader (TUNESLUICE_READER pointing at the binary) with
// TUNESLUICE_STANDIN_OUTSIDE naming a folder outside the snapshot.
//
// It says on standard output, in one line, which descriptors beyond 4 it
// holds (and sends the device a request to make a folder on each socket
// among them, as a taken-over reader would), whether it can open a socket,
// create a file in that folder, create and remove one in the snapshot,
// signal the program, and fake input on a terminal; then it answers that it
// read nothing, and ends.
// With TUNESLUICE_STANDIN_STDERR it first writes that many bytes of
// numbered warnings to its standard error; with TUNESLUICE_STANDIN_SLEEP
// it sleeps instead of answering.
#pragma once

#include <string>

constexpr const char kStandInOutside[] = "TUNESLUICE_STANDIN_OUTSIDE";
constexpr const char kStandInStderr[] = "TUNESLUICE_STANDIN_STDERR";
constexpr const char kStandInSleep[] = "TUNESLUICE_STANDIN_SLEEP";
constexpr const char kStandInReport[] = "stand-in reader:";

// Runs the stand-in and ends the process when this process is one; returns
// otherwise. Called from a test file's static initializer, before main.
bool RunIfStandInReader();

// The path of the running test binary, for TUNESLUICE_READER.
std::string ThisProgram();

// The stand-in's line in `printed`, without its line end; empty when none.
std::string StandInReport(const std::string& printed);
