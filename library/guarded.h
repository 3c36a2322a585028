// Reading a database snapshot where a damaged file cannot hurt the program:
// the reader runs as a child process (tunesluice-reader), confined to what
// reading needs (confine.h), and hands its records over through a pipe. A
// reader that crashes, stalls or answers nonsense makes the read fail with
// the cause.
#pragma once

#include "library/follow.h"
#include "library/handover.h"

#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The reader program: $TUNESLUICE_READER when set, else its place relative
// to the running program (bin/ and lib/tunesluice/, in the build tree as
// installed).
std::string reader_path();

// The environment a reader that parses with libgpod runs in: this
// process's, with the C library's allocator settings that suit libgpod.
std::vector<std::string> LibgpodReaderEnvironment();

// Seconds the reader may go without handing over a piece of its answer,
// for a snapshot of this many bytes: 10 s, and 1 s more for every 10 MB.
// Counted are the reader's own processor time, and the time it sleeps
// while the program waits for it: not the time it waits for the copy or
// for the program, nor the program's own work.
int ReaderTimeLimit(uint64_t snapshotBytes);

// A reader process as the program sees it: the read ends of its answer
// (its descriptor 3) and of its standard error, of which the first few KB
// reach the program's.
struct ReaderProcess {
    pid_t pid = -1;
    int answer = -1;
    int errors = -1;
    size_t errorsKept = 0;
    uint64_t errorsDropped = 0;
};

// Sees the records while they come in, each time a piece of them came:
// their texts and tracks only grow (see HandoverStream).
using Gathered = std::function<void(const LibraryRecords&)>;

// Reads the snapshot below `root` in the reader process. `idle` runs every
// few milliseconds while the reader works (a window lets its events run
// there). On failure the handover's `why` says what happened, for example
// "the database is damaged: the reader stopped with signal 6". `gathered`
// sees the records as pieces of them come in, before the answer is whole.
Handover ReadLibraryGuarded(const std::string& root, const std::function<void()>& idle = nullptr,
                            const Gathered& gathered = nullptr);

// A reader that reads the snapshot while it is being copied (follow.h): it
// starts once the copy knows its files, is told of every block in place,
// and gives its answer once the copy is over. Its answer is used only when
// every file ended whole; otherwise the caller reads again, plainly.
class FollowingReader {
public:
    FollowingReader() = default;
    FollowingReader(const FollowingReader&) = delete;
    FollowingReader& operator=(const FollowingReader&) = delete;
    // A reader still running is stopped.
    ~FollowingReader();

    // Starts the reader on the snapshot root `root`; `files` are the local
    // paths and told sizes the copy writes, each existing already. When it
    // cannot start, it is not Usable and says why on standard output.
    void Start(const std::string& root, const std::vector<std::pair<std::string, uint64_t>>& files);
    // File `index` of those has `bytes` in place.
    void Have(size_t index, uint64_t bytes);
    // The copy of file `index` is over; whole when at its told size.
    void End(size_t index, bool whole);
    // Started, following still or finished already, and every file that
    // ended did so whole.
    bool Usable() const;
    // Takes what the reader has answered so far, without waiting; pieces
    // of tracks for some 15 ms at most.
    void Drain(const Gathered& gathered);
    // The copy is over: the answer, collected as ReadLibraryGuarded does,
    // with the time limit counted from now.
    Handover Finish(const std::function<void()>& idle = nullptr, const Gathered& gathered = nullptr);
    // Stops a running reader and forgets it.
    void Stop();

private:
    void Send(const follow::Message& message);

    ReaderProcess m_reader;
    int m_channel = -1;
    bool m_whole = true;
    bool m_finished = false;  // the reader closed its end of the channel
    uint64_t m_bytes = 0;
    HandoverStream m_stream;
};
