#include "jobs/copy.h"

#include "common/diag.h"
#include "common/home.h"
#include "device/session.h"
#include "transfer/naming.h"
#include "transfer/playlists.h"
#include "transfer/record.h"
#include "transfer/transfer.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstring>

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
                  CopyJobRecord& job, BackupRecord* record, ReplaceChoice* choice) {
    job.lastPath.clear();
    // The device was unplugged or plugged in again since the job began: its
    // connection is not the one the job started on.
    if (session.Generation() != generation) {
        diag::Say("Cannot read src file %s: the device was disconnected", task.source.c_str());
        job.lastReason = CopyReason::kDeviceGone;
        return kCopySourceFailed;
    }
    const BackupTarget target =
        DecideBackupTarget(request.destination, task, request.libraryUdid, record, request.rules, job);
    job.lastPath = target.path;
    // What the record keeps of the file now at the target.
    const auto note = [&] {
        RecordedFile row{request.libraryUdid, task.identity, task.source, task.size, target.relative, 0, 0};
        if (record && FileStamp(target.path, &row.size, &row.mtimeNs)) record->Note(row);
    };
    switch (target.step) {
    case BackupTarget::Step::kFail: job.lastReason = target.why; return kCopyTargetFailed;
    case BackupTarget::Step::kAlreadyThere: job.lastReason = CopyReason::kAlreadyThere; return kCopyDone;
    case BackupTarget::Step::kTakeOver:
        note();
        diag::Say("Taken as the copy of %s: %s", task.source.c_str(), target.path.c_str());
        job.lastReason = CopyReason::kAlreadyThere;
        return kCopyDone;
    case BackupTarget::Step::kAsk: {
        // Asked unless an answer was given for the rest of the job.
        ReplaceChoice asked;
        ReplaceChoice& remembered = choice ? *choice : asked;
        const ReplaceAnswer answer = remembered.given ? remembered.answer : host.AskReplace(task, target.path);
        if (answer.forRest) remembered = ReplaceChoice{true, answer};
        if (!answer.replace) {
            job.lastReason = CopyReason::kDeclined;
            return kCopyDeclined;
        }
        break;
    }
    case BackupTarget::Step::kCopy: break;
    }
    if (task.size == 0) diag::Say("Cannot copy src file, file size is zero ");

    // The file is read on the session's request thread, while this one
    // shows the progress and lets the host's events run.
    BackgroundTransfer transfer(session.Requests(), session.Afc(), task.source, target.path, task.size);
    for (;;) {
        const bool ended = transfer.Wait(std::chrono::milliseconds(10));
        host.Progress(done + transfer.Delivered(), total);
        if (ended) break;
        pass();
        if (host.StopRequested() || session.Generation() != generation) transfer.Stop();
    }
    const int result = transfer.Result(&job.lastReason);
    // A file that arrived whole before the unplug was seen is copied.
    if (session.Generation() != generation && result != kCopyDone) {
        diag::Say("Cannot read src file %s: the device was disconnected; nothing kept at %s", task.source.c_str(),
                  target.path.c_str());
        job.lastReason = CopyReason::kDeviceGone;
    }
    if (result == kCopyDone) {
        job.NoteWritten(target.path);
        note();
    }
    job.lastError = transfer.LocalError();
    return result;
}

namespace {

// Whether a write that failed says the destination cannot take more: full,
// read-only, gone with its disk. A file the user cannot write is no such.
bool DestinationFault(int error, const std::string& destination) {
    if (error == ENOSPC || error == EDQUOT || error == EROFS || error == EIO) return true;
    struct stat st;
    return stat(destination.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

// Whether the destination has room for what the job will write: the tracks
// that are not in its backup already. Said before anything is written.
bool EnoughRoom(const CopyRequest& request, std::string* refusal) {
    struct statvfs fs;
    if (statvfs(request.destination.c_str(), &fs) != 0) return true;
    const int64_t free = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
    // Room for every track: nothing to work out.
    if (CopyJobTotal(request.tasks) <= free) return true;
    BackupRecord record;
    record.Read(request.destination);
    const std::vector<char> there = TracksInBackup(request.tasks, request.destination, request.libraryUdid, record);
    int64_t needed = 0;
    size_t fresh = 0;
    for (size_t i = 0; i < request.tasks.size(); ++i)
        if (!there[i] && !request.tasks[i].source.empty()) {
            needed += request.tasks[i].size;
            ++fresh;
        }
    if (fresh == 0 || needed <= free) return true;
    *refusal = "Cannot copy: the " + CountText(fresh) + (fresh == 1 ? " track" : " tracks") + " not in the backup need " +
               SizeText(needed) + ", and " + ShownPath(request.destination) + " has " + SizeText(free) + " free.";
    return false;
}

// The destination's folder, as the job writes into it: its parent must be
// there (a disk that is not plugged in is not made on the disk below it).
bool MakeDestination(const std::string& destination, std::string* refusal) {
    std::string folder = destination;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST) {
        struct stat st;
        if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
    }
    *refusal = "Cannot copy to " + ShownPath(folder) + ": " + std::strerror(errno) + ".";
    return false;
}

}  // namespace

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
    if (!MakeDestination(request.destination, refusal)) return false;
    // A request that failed in an earlier job left the service out of step.
    if (session.Broken() || session.Error() != 0) session.Renew();
    // Looked at before anything is written, the record included.
    if (!EnoughRoom(request, refusal)) return false;
    BackupRecord record;
    if (!record.Open(request.destination, &job.recordNotice)) diag::Say("%s", job.recordNotice.c_str());

    const std::vector<CopyTask>& tasks = request.tasks;
    const int64_t total = CopyJobTotal(tasks);
    const unsigned long generation = session.Generation();
    JobPass pass(host, session);
    ReplaceChoice choice;
    // Rows go to disk every second or so many files, whichever comes first:
    // a kill loses at most those, which the next job takes over again by
    // their size, and the record costs the job next to nothing.
    constexpr size_t kFlushEvery = 256;
    constexpr std::chrono::seconds kFlushAfter{1};
    size_t sinceFlush = 0;
    auto flushed = std::chrono::steady_clock::now();
    std::string recordFault;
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
            CopyTrackFile(task, done, total, request, session, generation, host, pass, job,
                          record.IsOpen() ? &record : nullptr, &choice);
            const CopyReason why = job.lastReason;
            if (why == CopyReason::kAlreadyThere)
                job.RecordAlreadyThere(task, job.lastPath);
            else if (why == CopyReason::kDeclined)
                job.RecordKept(task, job.lastPath);
            else if (why == CopyReason::kWriteError && DestinationFault(job.lastError, request.destination))
                job.EndLocally(task, std::strerror(job.lastError ? job.lastError : ENOENT));
            else
                job.Record(task, why, task.size);
            host.TrackEnded(task, why);
            // The next request starts on a service in step, on this attach;
            // when there is none, the next track finds the device gone.
            if (RequestFailed(why) && why != CopyReason::kStalled) session.Renew();
        }
        if (record.IsOpen() &&
            (++sinceFlush >= kFlushEvery || std::chrono::steady_clock::now() - flushed >= kFlushAfter)) {
            sinceFlush = 0;
            flushed = std::chrono::steady_clock::now();
            if (!record.Flush(&recordFault)) diag::Say("Cannot write the backup record: %s", recordFault.c_str());
        }
        done += task.size;
        host.Progress(done, total);
        pass();
    }
    job.Close(tasks, next);
    if (pass.Interrupted() || job.EndedBy() == CopyReason::kStalled) session.MarkBroken();
    // The device's playlists follow the files of this job's tracks in the
    // backup, new or there already.
    if (!job.CopiedFiles().empty() && request.library && job.EndedBy() != CopyReason::kDestinationFault) {
        const PlaylistFiles lists = WritePlaylists(request.library, request.destination, job);
        for (const std::string& path : lists.written) diag::Say("Playlist written: %s", path.c_str());
        for (const std::string& name : lists.failed) job.RecordPlaylistFailure(name);
    }
    SweepPartFiles(job, request.destination);
    if (record.IsOpen() && !record.Flush(&recordFault)) {
        diag::Say("Cannot write the backup record: %s", recordFault.c_str());
        job.recordNotice = "The backup record could not be written (" + recordFault + "): the next copy takes the "
                           "files over by their size.";
    }
    return true;
}
