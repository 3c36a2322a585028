// Reading a database snapshot where a damaged file cannot hurt the program:
// the reader runs as a child process (tunesluice-reader) with a time limit,
// and hands its records over through a pipe. A reader that crashes, runs
// out of time or answers nonsense makes the read fail with the cause.
#pragma once

#include "library/handover.h"

#include <cstdint>
#include <functional>
#include <string>

// The reader program: $TUNESLUICE_READER when set, else its place relative
// to the running program (bin/ and lib/tunesluice/, in the build tree as
// installed).
std::string reader_path();

// Seconds the reader may take for a snapshot of this many bytes: 10 s, and
// 1 s more for every 10 MB.
int ReaderTimeLimit(uint64_t snapshotBytes);

// Reads the snapshot below `root` in the reader process. `idle` runs every
// few milliseconds while the reader works (a window lets its events run
// there). On failure the handover's `why` says what happened, for example
// "the database is damaged: the reader stopped with signal 6".
Handover ReadLibraryGuarded(const std::string& root, const std::function<void()>& idle = nullptr);
