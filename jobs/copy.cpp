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
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <system_error>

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

namespace {

// What the record keeps of the file now at the target.
void NoteInRecord(const CopyTask& task, const CopyRequest& request, const BackupTarget& target,
                  BackupRecord* record) {
    RecordedFile row{request.libraryUdid, task.identity, task.source, task.size, target.relative, 0, 0};
    if (record && FileStamp(target.path, &row.size, &row.mtimeNs)) record->Note(row);
}

// Decides where a track's file goes and settles what copies nothing (the
// file is there already, or the user keeps the one in its place): false
// with the track's result then, true when the file is to be copied to
// *target.
bool DecideTrack(const CopyTask& task, const CopyRequest& request, CopyHost& host, CopyJobRecord& job,
                 BackupRecord* record, ReplaceChoice* choice, BackupTarget* target, int* result) {
    *target = DecideBackupTarget(request.destination, task, request.libraryUdid, record, request.rules, job);
    job.lastPath = target->path;
    switch (target->step) {
    case BackupTarget::Step::kFail:
        job.lastReason = target->why;
        *result = kCopyTargetFailed;
        return false;
    case BackupTarget::Step::kAlreadyThere:
        job.lastReason = CopyReason::kAlreadyThere;
        *result = kCopyDone;
        return false;
    case BackupTarget::Step::kTakeOver:
        NoteInRecord(task, request, *target, record);
        diag::Say("Taken as the copy of %s: %s", task.source.c_str(), target->path.c_str());
        job.lastReason = CopyReason::kAlreadyThere;
        *result = kCopyDone;
        return false;
    case BackupTarget::Step::kAsk: {
        // Asked unless an answer was given for the rest of the job.
        ReplaceChoice asked;
        ReplaceChoice& remembered = choice ? *choice : asked;
        const ReplaceAnswer answer = remembered.given ? remembered.answer : host.AskReplace(task, target->path);
        if (answer.forRest) remembered = ReplaceChoice{true, answer};
        if (!answer.replace) {
            job.lastReason = CopyReason::kDeclined;
            *result = kCopyDeclined;
            return false;
        }
        break;
    }
    case BackupTarget::Step::kCopy: break;
    }
    if (task.size == 0) diag::Say("Cannot copy src file, file size is zero ");
    return true;
}

// Waits for a track's transfer, showing the progress and letting the
// host's events run, and records what came of it. `started` runs once,
// before the first wait: the job queues the next track's file then.
int FinishTrack(const CopyTask& task, int64_t done, int64_t total, const CopyRequest& request,
                DeviceSession& session, unsigned long generation, CopyHost& host, JobPass& pass, CopyJobRecord& job,
                BackupRecord* record, const BackupTarget& target, BackgroundTransfer& transfer,
                const std::function<void()>& started) {
    job.lastPath = target.path;
    if (started) started();
    for (;;) {
        const bool ended = transfer.Wait(std::chrono::milliseconds(10));
        host.Progress(done + transfer.Delivered(), total);
        if (ended) break;
        pass();
        if (host.StopRequested() || session.Generation() != generation) transfer.Stop();
    }
    job.Release(target.path);
    const int result = transfer.Result(&job.lastReason);
    // A file that arrived whole before the unplug was seen is copied.
    if (session.Generation() != generation && result != kCopyDone) {
        diag::Say("Cannot read src file %s: the device was disconnected; nothing kept at %s", task.source.c_str(),
                  target.path.c_str());
        job.lastReason = CopyReason::kDeviceGone;
    }
    if (result == kCopyDone) {
        job.NoteWritten(target.path);
        NoteInRecord(task, request, target, record);
    }
    job.lastError = transfer.LocalError();
    return result;
}

// The next track's file, queued on the request thread behind the one
// under way (see BackgroundTransfer's `after`).
struct Flight {
    size_t index = 0;
    BackupTarget target;
    std::unique_ptr<BackgroundTransfer> transfer;
};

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
    BackupTarget target;
    int result = kCopyDone;
    if (!DecideTrack(task, request, host, job, record, choice, &target, &result)) return result;
    // The file is read on the session's request thread, while this one
    // shows the progress and lets the host's events run.
    BackgroundTransfer transfer(session.Requests(), session.Afc(), task.source, target.path, task.size);
    return FinishTrack(task, done, total, request, session, generation, host, pass, job, record, target, transfer,
                       nullptr);
}

namespace {

// Runs `work` on a thread of its own and passes to the host meanwhile: the
// disk work a job does between files (the record's syncs, the playlists)
// may wait long for a disk that is busy writing what the job wrote, and
// the window does not wait with it. Here and now when no thread is to be
// had.
void Aside(JobPass& pass, const std::function<void()>& work) {
    std::future<void> done;
    try {
        done = std::async(std::launch::async, work);
    } catch (const std::system_error&) {
        work();
        return;
    }
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) pass();
    done.get();
}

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
    JobPass pass(host, session);
    // Looked at before anything is written, the record included.
    bool room = true;
    Aside(pass, [&] { room = EnoughRoom(request, refusal); });
    if (!room) return false;
    BackupRecord record;
    bool opened = true;
    Aside(pass, [&] { opened = record.Open(request.destination, &job.recordNotice); });
    if (!opened) diag::Say("%s", job.recordNotice.c_str());

    const std::vector<CopyTask>& tasks = request.tasks;
    const int64_t total = CopyJobTotal(tasks);
    const unsigned long generation = session.Generation();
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
    BackupRecord* const records = record.IsOpen() ? &record : nullptr;
    // While one track's file is read, the next ones are decided and queued
    // behind it, so that the device goes on to them at once, whatever this
    // thread is doing then (the window's events and repaints, the record,
    // the playlists' bookkeeping). Only plain copies are queued so, in the
    // job's order: a track that asks the user, or copies nothing, is
    // decided in its turn, and the queue waits for it.
    constexpr size_t kQueuedFiles = 64;
    constexpr int64_t kQueuedBytes = 16 << 20;
    std::deque<std::unique_ptr<Flight>> ahead;
    const auto queueAfter = [&](size_t current, const BackupTarget& target, const BackgroundTransfer& transfer) {
        // Their places are chosen as if the files under way were there already.
        job.Reserve(target.path);
        const BackgroundTransfer* last = &transfer;
        size_t following = current + 1;
        int64_t queued = 0;
        for (const auto& flight : ahead) {
            last = flight->transfer.get();
            following = flight->index + 1;
            queued += tasks[flight->index].size;
        }
        while (following < tasks.size() && ahead.size() < kQueuedFiles && queued < kQueuedBytes) {
            if (host.StopRequested() || job.Finished() || session.Generation() != generation || !session.Afc())
                return;
            const CopyTask& task = tasks[following];
            if (task.source.empty() || task.identity == tasks[current].identity) return;
            for (const auto& flight : ahead)
                if (tasks[flight->index].identity == task.identity) return;
            const std::string lastPath = job.lastPath;
            const CopyReason lastReason = job.lastReason;
            BackupTarget decided =
                DecideBackupTarget(request.destination, task, request.libraryUdid, records, request.rules, job);
            job.lastPath = lastPath;
            job.lastReason = lastReason;
            if (decided.step != BackupTarget::Step::kCopy) return;
            if (task.size == 0) diag::Say("Cannot copy src file, file size is zero ");
            job.Reserve(decided.path);
            auto flight = std::make_unique<Flight>();
            flight->index = following;
            flight->target = std::move(decided);
            flight->transfer = std::make_unique<BackgroundTransfer>(session.Requests(), session.Afc(), task.source,
                                                                    flight->target.path, task.size, last);
            last = flight->transfer.get();
            queued += task.size;
            ahead.push_back(std::move(flight));
            ++following;
        }
    };
    // Stops every queued file's transfer (after its block under way, if it
    // began; the ones behind a file not read whole never begin) and waits
    // for the first; forgets those that did not begin. Whether the first
    // did.
    const auto land = [&] {
        for (const auto& flight : ahead) flight->transfer->Stop();
        while (!ahead.empty()) {
            Flight& flight = *ahead.front();
            while (!flight.transfer->Wait(std::chrono::milliseconds(10))) pass();
            job.Release(flight.target.path);
            if (flight.transfer->Started()) return true;
            ahead.pop_front();
        }
        return false;
    };
    for (; next < tasks.size(); ++next) {
        if (host.StopRequested()) job.RequestStop();
        if (job.Finished()) {
            // A file queued before the job ended may have begun, even
            // arrived whole: copied, it counts as such; cut short, it is
            // one of the tracks the job did not reach.
            if (ahead.empty() || ahead.front()->index != next || !land() ||
                ahead.front()->transfer->Result(nullptr) == kCopyStopped)
                break;
        }
        const CopyTask& task = tasks[next];
        if (task.source.empty()) {
            job.Record(task, CopyReason::kNoFile);
            host.TrackEnded(task, CopyReason::kNoFile);
        } else {
            host.TrackStarted(task);
            std::unique_ptr<Flight> flight;
            if (!ahead.empty() && ahead.front()->index == next) {
                flight = std::move(ahead.front());
                ahead.pop_front();
            }
            int result = kCopyDone;
            if (flight) {
                result = FinishTrack(task, done, total, request, session, generation, host, pass, job, records,
                                     flight->target, *flight->transfer,
                                     [&] { queueAfter(next, flight->target, *flight->transfer); });
                // Never begun: the one before it did not end whole, or a stop
                // came first. Copied in its turn, as any track is.
                if (!flight->transfer->Started()) {
                    flight.reset();
                    land();
                }
            }
            if (!flight) {
                job.lastPath.clear();
                BackupTarget target;
                if (session.Generation() != generation) {
                    diag::Say("Cannot read src file %s: the device was disconnected", task.source.c_str());
                    job.lastReason = CopyReason::kDeviceGone;
                    result = kCopySourceFailed;
                } else if (DecideTrack(task, request, host, job, records, &choice, &target, &result)) {
                    BackgroundTransfer transfer(session.Requests(), session.Afc(), task.source, target.path,
                                                task.size);
                    result = FinishTrack(task, done, total, request, session, generation, host, pass, job, records,
                                         target, transfer, [&] { queueAfter(next, target, transfer); });
                }
            }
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
            // when there is none, the next track finds the device gone. What
            // was queued behind this file never began: done with first.
            if (RequestFailed(why) && why != CopyReason::kStalled) {
                land();
                session.Renew();
            }
        }
        if (record.IsOpen() &&
            (++sinceFlush >= kFlushEvery || std::chrono::steady_clock::now() - flushed >= kFlushAfter)) {
            sinceFlush = 0;
            flushed = std::chrono::steady_clock::now();
            bool written = true;
            Aside(pass, [&] { written = record.Flush(&recordFault); });
            if (!written) diag::Say("Cannot write the backup record: %s", recordFault.c_str());
        }
        done += task.size;
        host.Progress(done, total);
        pass();
    }
    // Stopped or ended with files queued: they never begin, or stop.
    while (land()) ahead.pop_front();
    job.Close(tasks, next);
    if (pass.Interrupted() || job.EndedBy() == CopyReason::kStalled) session.MarkBroken();
    // The device's playlists follow the files of this job's tracks in the
    // backup, new or there already.
    if (!job.CopiedFiles().empty() && request.library && job.EndedBy() != CopyReason::kDestinationFault) {
        PlaylistFiles lists;
        Aside(pass, [&] { lists = WritePlaylists(request.library, request.destination, job); });
        for (const std::string& path : lists.written) diag::Say("Playlist written: %s", path.c_str());
        for (const std::string& name : lists.failed) job.RecordPlaylistFailure(name);
    }
    bool written = true;
    Aside(pass, [&] {
        SweepPartFiles(job, request.destination);
        if (!record.IsOpen()) return;
        written = record.Flush(&recordFault);
        // Its last connection closed, SQLite folds the log into the record
        // and syncs both.
        record.Close();
    });
    if (!written) {
        diag::Say("Cannot write the backup record: %s", recordFault.c_str());
        job.recordNotice = "The backup record could not be written (" + recordFault + "): the next copy takes the "
                           "files over by their size.";
    }
    return true;
}
