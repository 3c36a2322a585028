// The copy: the selected tracks from the device into the destination
// folder, each file whole or not at all, then the playlists that hold them.
// No window: the window and the command line run it alike.
#pragma once

#include "jobs/host.h"
#include "transfer/copy.h"

#include <cstdint>
#include <string>
#include <vector>

class BackupRecord;
class DeviceSession;
struct _Itdb_iTunesDB;
typedef struct _Itdb_iTunesDB Itdb_iTunesDB;

// The user's answer when a file the backup's record does not give to a
// track stands where the track would go.
struct ReplaceAnswer {
    bool replace = false;  // replace the file with the track; else keep it
    bool forRest = false;  // and do the same for the rest of this job
};

class CopyHost : public JobHost {
public:
    // `task` is copied next.
    virtual void TrackStarted(const CopyTask& task) = 0;
    // Recorded bytes of the job's tracks handled so far, of `total`.
    virtual void Progress(int64_t done, int64_t total) = 0;
    // A file is at `path`, where `task` would go, and the rules leave it to
    // the user: replace it, or keep it.
    virtual ReplaceAnswer AskReplace(const CopyTask& task, const std::string& path) = 0;
    // `task` is done with: kNone when it was copied, kAlreadyThere or
    // kDeclined (kept) when there was nothing to copy, else why not. For a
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

// Runs the copy on the device of `session` into `job`, by the backup
// record of the destination: what is there already is not copied again,
// and every file written is recorded. False, with the reason for the user
// in `refusal` and nothing done, when it cannot start: the library is of
// another device than the one connected now, or none is connected; another
// program holds the one-program lock; the destination is not there, or has
// no room for the tracks that are not in its backup yet.
bool RunCopy(const CopyRequest& request, DeviceSession& session, CopyHost& host, CopyJobRecord& job,
             std::string* refusal);

// What a job remembers of the user's answers: an answer for the rest.
struct ReplaceChoice {
    bool given = false;
    ReplaceAnswer answer;
};

// One track's file, as a job copies it: kCopyDone or why not, with the
// reason in job.lastReason (kAlreadyThere or kDeclined when there was
// nothing to copy) and its file in job.lastPath. With `record`, what it
// writes or takes over is recorded there. Without a job running (`job` of
// its own) it is a job of one.
int CopyTrackFile(const CopyTask& task, int64_t done, int64_t total, const CopyRequest& request,
                  DeviceSession& session, unsigned long generation, CopyHost& host, JobPass& pass,
                  CopyJobRecord& job, BackupRecord* record = nullptr, ReplaceChoice* choice = nullptr);
