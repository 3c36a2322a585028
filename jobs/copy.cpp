#include "jobs/copy.h"

#include "common/diag.h"
#include "common/home.h"
#include "device/session.h"
#include "transfer/naming.h"
#include "transfer/playlists.h"
#include "transfer/transfer.h"

#include <sys/stat.h>

#include <chrono>

const char kCopyDisconnectedText[] = "Cannot copy: the iPhone was disconnected. Connect it again to copy.";
const char kCopyOtherDeviceText[] =
    "Cannot copy: this list is of another iPhone. Query the iPhone connected now, then copy.";

namespace {

// Whether a track that ended so asked something of the device that failed:
// the file service may be out of step, and is opened again before the
// next request.
bool RequestFailed(CopyReason why) {
    return why == CopyReason::kReadError || why == CopyReason::kNoFile || why == CopyReason::kStalled;
}

}  // namespace

int CopyTrackFile(const CopyTask& task, int64_t done, int64_t total, const CopyRequest& request,
                  DeviceSession& session, unsigned long generation, CopyHost& host, JobPass& pass,
                  CopyJobRecord& job) {
    // The device was unplugged or plugged in again since the job began: its
    // connection is not the one the job started on.
    if (session.Generation() != generation) {
        diag::Say("Cannot read src file %s: the device was disconnected", task.source.c_str());
        job.lastReason = CopyReason::kDeviceGone;
        return kCopySourceFailed;
    }
    const CopyTarget target = ChooseCopyTarget(request.destination, ToUtf8(task.artist), ToUtf8(task.album),
                                               ToUtf8(task.title), task.source, request.rules, job);
    job.lastReason = target.why;
    if (target.result != kCopyDone) return target.result;
    if (target.askOverwrite && !host.AskReplace(task, target.path)) {
        job.lastReason = CopyReason::kDeclined;
        return kCopyDeclined;
    }
    if (task.size == 0) diag::Say("Cannot copy src file, file size is zero ");

    // The file is read on the session's request thread, while this one
    // shows the progress and lets the host's events run.
    BackgroundTransfer transfer(session.Requests(), session.Afc(), task.source, target.path, task.size);
    bool replugged = false;
    for (;;) {
        const bool ended = transfer.Wait(std::chrono::milliseconds(10));
        host.Progress(done + transfer.Delivered(), total);
        if (ended) break;
        pass();
        replugged = session.Generation() != generation;
        if (host.StopRequested() || replugged) transfer.Stop();
    }
    const int result = transfer.Result(&job.lastReason);
    // A file that arrived whole before the unplug was seen is copied.
    if (session.Generation() != generation && result != kCopyDone) {
        diag::Say("Cannot read src file %s: the device was disconnected; nothing kept at %s", task.source.c_str(),
                  target.path.c_str());
        job.lastReason = CopyReason::kDeviceGone;
    }
    if (result == kCopyDone) job.NoteWritten(target.path);
    return result;
}

bool RunCopy(const CopyRequest& request, DeviceSession& session, CopyHost& host, CopyJobRecord& job,
             std::string* refusal) {
    // The list's tracks are files of the device it was read from: a copy
    // reads that device or none, never another one that shares its paths.
    if (request.library) {
        const std::string now = session.Udid();
        if (now.empty()) {
            *refusal = kCopyDisconnectedText;
            return false;
        }
        if (now != request.libraryUdid) {
            *refusal = kCopyOtherDeviceText;
            return false;
        }
    }
    // One program per home reads or copies at a time: two copies into one
    // folder would take each other's names and part files.
    ProgramLock lock;
    std::string cache;
    if (!lock.Take("copy", &cache, refusal)) return false;
    // A request that failed in an earlier job left the service out of step.
    if (session.Broken() || session.Error() != 0) session.Renew();
    mkdir(request.destination.c_str(), 0777);

    const std::vector<CopyTask>& tasks = request.tasks;
    const int64_t total = CopyJobTotal(tasks);
    const unsigned long generation = session.Generation();
    JobPass pass(host, session);
    int64_t done = 0;
    size_t next = 0;
    for (; next < tasks.size(); ++next) {
        if (host.StopRequested()) job.RequestStop();
        if (job.Finished()) break;
        const CopyTask& task = tasks[next];
        if (task.source.empty()) {
            job.Record(task, CopyReason::kNoFile);
            host.TrackEnded(task, CopyReason::kNoFile);
        } else {
            host.TrackStarted(task);
            CopyTrackFile(task, done, total, request, session, generation, host, pass, job);
            const CopyReason why = job.lastReason;
            job.Record(task, why);
            host.TrackEnded(task, why);
            // The next request starts on a service in step, on this attach;
            // when there is none, the next track finds the device gone.
            if (RequestFailed(why) && why != CopyReason::kStalled) session.Renew();
        }
        done += task.size;
        host.Progress(done, total);
        pass();
    }
    job.Close(tasks, next);
    if (pass.Interrupted() || job.EndedBy() == CopyReason::kStalled) session.MarkBroken();
    // The device's playlists follow the files this job wrote.
    if (job.Copied() > 0 && request.library) {
        const PlaylistFiles lists = WritePlaylists(request.library, request.destination, job);
        for (const std::string& path : lists.written) diag::Say("Playlist written: %s", path.c_str());
        for (const std::string& name : lists.failed) job.RecordPlaylistFailure(name);
    }
    SweepPartFiles(job, request.destination);
    return true;
}
