// The copy: the selected tracks from the device into the destination
// folder, each file whole or not at all, then the playlists that hold them.
// No window: the window and the command line run it alike.
#pragma once

#include "jobs/host.h"
#include "transfer/copy.h"

#include <cstdint>
#include <string>
#include <vector>

class DeviceSession;
struct _Itdb_iTunesDB;
typedef struct _Itdb_iTunesDB Itdb_iTunesDB;

class CopyHost : public JobHost {
public:
    // `task` is copied next.
    virtual void TrackStarted(const CopyTask& task) = 0;
    // Recorded bytes of the job's tracks handled so far, of `total`.
    virtual void Progress(int64_t done, int64_t total) = 0;
    // A file is at `path`, where `task` would go, and the rules leave it to
    // the user: true replaces it.
    virtual bool AskReplace(const CopyTask& task, const std::string& path) = 0;
    // `task` is done with: kNone when it was copied, else why not. For a
    // host that tells each track as it ends (the command line on a pipe).
    virtual void TrackEnded(const CopyTask& task, CopyReason why) {
        (void)task;
        (void)why;
    }
};

struct CopyRequest {
    std::vector<CopyTask> tasks;
    const Itdb_iTunesDB* library = nullptr;  // whose playlists follow the files
    std::string libraryUdid;                 // the device the library was read from
    std::string destination;                 // the folder, ending in "/"
    CopyRules rules;
};

// The texts a copy that cannot start is refused with.
extern const char kCopyDisconnectedText[];
extern const char kCopyOtherDeviceText[];

// Runs the copy on the device of `session` into `job`. False, with the
// reason for the user in `refusal` and nothing done, when it cannot start:
// the library is of another device than the one connected now, or none is
// connected; another program holds the one-program lock.
bool RunCopy(const CopyRequest& request, DeviceSession& session, CopyHost& host, CopyJobRecord& job,
             std::string* refusal);

// One track's file, as a job copies it: kCopyDone or why not, with the
// reason in job.lastReason. Without a job running (`job` of its own) it is
// a job of one.
int CopyTrackFile(const CopyTask& task, int64_t done, int64_t total, const CopyRequest& request,
                  DeviceSession& session, unsigned long generation, CopyHost& host, JobPass& pass,
                  CopyJobRecord& job);
