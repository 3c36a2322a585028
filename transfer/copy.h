// The copy job's decisions, without a window: where the job writes, which
// rows it copies and with what names, where each file goes, whether an
// existing file is replaced, and how far the job has come. The window asks
// the user, shows the progress and lets the event loop run (copy_ui.cpp).
#pragma once

#include "library/tracks.h"
#include "transfer/transfer.h"

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

struct _Itdb_iTunesDB;
typedef struct _Itdb_iTunesDB Itdb_iTunesDB;


// One selected track as the job copies it.
struct CopyTask {
    const Itdb_Track* track;
    // The device path: ipod_path with "/" for ":". Empty when the track has
    // no ipod_path; the job then copies nothing for it but counts its size.
    std::string source;
    // Folder and file names as the user sees them, each one safe path
    // component: "Unknown artist" and "Unknown album" for null fields, the
    // title empty when null.
    std::wstring artist, album, title;
    int64_t size;  // the recorded size, unsigned 32-bit
    // The artist folder of the artist and album layouts: the album's artist
    // when it has one, "Compilations" for a compilation, else the artist.
    std::wstring folder;
    int32_t trackNr = 0, discNr = 0, discs = 0;
    // Who the track is on its device, for the backup record: its database
    // key ("key:N") where that is the track's alone, else its device path
    // ("path:/iTunes_Control/...").
    std::string identity;
};

// The tasks for the rows marked in `marks`, in row order; rows without a
// track are left out, and a track on several rows (a playlist that holds it
// more than once) is one task, at its first row. `library` (the rows'
// database) tells which keys are a track's alone. The job reads this once,
// when it starts.
std::vector<CopyTask> PlanCopyJob(const std::vector<TrackRow>& rows, const std::vector<char>& marks,
                                  const Itdb_iTunesDB* library = nullptr);

// Sum of the tasks' recorded sizes.
int64_t CopyJobTotal(const std::vector<CopyTask>& tasks);

// "artist/album/title" of a task, UTF-8: what the status line shows while it
// is copied and what names it when it was not.
std::string CopyTaskName(const CopyTask& task);

// One track the job did not copy.
struct CopyMiss {
    std::string name;  // CopyTaskName
    CopyReason reason;
};

// What one job has done so far: the files it wrote (so that no later track
// of it replaces one), where each copied track went, how each track ended,
// and whether it was told to stop.
class CopyJobRecord {
public:
    // The job begins: its time is taken.
    explicit CopyJobRecord(size_t tracks);

    // Files are known by identity (device and inode), so a name the file
    // system folds onto another (letter case, Unicode form) still counts.
    // The file copy notes each file it wrote; the next task recorded as
    // copied is the track that went there.
    void NoteWritten(const std::string& path);
    // Whether the object at `path` (not followed if a link) is one this job wrote.
    bool Wrote(const std::string& path) const;
    // The folders of the files noted, each ending in "/".
    const std::set<std::string>& Folders() const { return m_folders; }
    // When the job began (wall clock, as file times are).
    const struct timespec& Began() const { return m_began; }

    void RequestStop() { m_stopRequested = true; }
    bool StopRequested() const { return m_stopRequested; }

    // How one task ended: kNone when copied (`bytes` of it). kStopped is
    // no miss: the user asked for it. kDeviceGone, kStalled and
    // kDestinationFault end the job.
    void Record(const CopyTask& task, CopyReason why, int64_t bytes = 0);
    // The track's file is in the backup already, as the record knows it or
    // taken over as its copy: nothing to transfer, and no miss.
    void RecordAlreadyThere(const CopyTask& task, const std::string& path);
    // The user kept the file where the track would have gone: a choice,
    // not a miss.
    void RecordKept(const CopyTask& task, const std::string& path);
    // A path the job has decided on for one of its tracks (written, found
    // there already, or kept): no other track of the job goes there.
    void Claim(const std::string& path);
    bool Claimed(const std::string& path) const;
    // A path a track's copy is under way to (its file not there yet): no
    // other track of the job goes there while it is, claimed or not after.
    void Reserve(const std::string& path) { m_reserved.insert(path); }
    void Release(const std::string& path) { m_reserved.erase(path); }
    // A fault on this computer ends the job (the destination full, read-only
    // or gone): the rest are misses for that reason.
    void EndLocally(const CopyTask& task, const std::string& why);
    const std::string& LocalFault() const { return m_localFault; }
    // What the backup record said of itself (set aside, none kept), for the outcome.
    std::string recordNotice;
    // The playlist file `name` (relative to the destination) could not be
    // written; the outcome tells it like a track that could not be.
    void RecordPlaylistFailure(const std::string& name) { m_playlistMisses.push_back(name); }
    // Whether the job must not start another task: stopped, or the device
    // is gone or silent.
    bool Finished() const { return m_stopRequested || m_endedBy != CopyReason::kNone; }
    // The job ended before tasks[next]: after a lost or silent device the
    // rest are misses for that reason; after a stop they are left out.
    void Close(const std::vector<CopyTask>& tasks, size_t next);

    size_t Tracks() const { return m_tracks; }
    size_t Copied() const { return m_copied; }
    int64_t CopiedBytes() const { return m_copiedBytes; }
    size_t AlreadyThere() const { return m_alreadyThere; }
    size_t Kept() const { return m_kept; }
    // The tracks whose place held a file that was kept ("Artist/Album/Title"),
    // with that file: not in the backup after the job.
    const std::vector<std::pair<std::string, std::string>>& KeptFiles() const { return m_keptFiles; }
    bool Stopped() const { return m_stopped; }
    // kDeviceGone or kStalled when the device ended the job, else kNone.
    CopyReason EndedBy() const { return m_endedBy; }
    const std::vector<CopyMiss>& Missed() const { return m_missed; }
    const std::vector<std::string>& PlaylistMisses() const { return m_playlistMisses; }
    // Each track in the backup after the job (copied, or there already),
    // with its file (below the destination folder).
    const std::unordered_map<const Itdb_Track*, std::string>& CopiedFiles() const { return m_files; }
    // The tracks that are in the backup by the job's end: copied, or found
    // there already; the window greys them without looking at every file again.
    const std::vector<const Itdb_Track*>& InBackup() const { return m_inBackup; }

    // Why the last file the job handed to the copy was not copied (kNone
    // when it was), and where it went or stands; the file copy sets them
    // for the job's loop.
    CopyReason lastReason = CopyReason::kNone;
    std::string lastPath;
    int lastError = 0;  // the errno of a write that failed on this computer

private:
    size_t m_tracks;
    size_t m_copied = 0;
    int64_t m_copiedBytes = 0;
    size_t m_alreadyThere = 0;
    size_t m_kept = 0;
    std::vector<std::pair<std::string, std::string>> m_keptFiles;
    std::unordered_set<std::string> m_claimed;
    std::unordered_set<std::string> m_reserved;
    std::string m_localFault;
    bool m_stopRequested = false;
    bool m_stopped = false;
    CopyReason m_endedBy = CopyReason::kNone;
    std::vector<CopyMiss> m_missed;
    std::vector<std::string> m_playlistMisses;
    std::set<std::pair<dev_t, ino_t>> m_written;
    std::set<std::string> m_folders;
    struct timespec m_began;
    std::string m_lastWritten;
    std::unordered_map<const Itdb_Track*, std::string> m_files;
    std::vector<const Itdb_Track*> m_inBackup;
};

// Removes the part files that copies killed before their end left in the
// folders the job wrote into and in `destination`, as RemoveLeftPartFiles
// says; those changed since the job began stay. Returns how many it removed.
size_t SweepPartFiles(const CopyJobRecord& job, const std::string& destination);

// A count with thousands separators: 2,381.
std::string CountText(uint64_t count);

// A size as the outcome says it: "48.2 MB", "512.0 KB", "17 bytes".
std::string SizeText(int64_t bytes);
// A folder or file as the user knows it: the home folder as "~", no
// doubled or trailing "/".
std::string ShownPath(const std::string& path);

// The status line after a job: "Copied 12 new tracks (48.2 MB) to
// ~/iphone.backup. 39,988 were already there."; how many existing files
// were kept; how many tracks could not be copied and, when they share one,
// why; how many playlist files could not be written; what the backup record
// said of itself. "Stopped: " first when the user stopped it.
std::string CopyOutcomeStatus(const CopyJobRecord& job, const std::string& destination);
// The text of the box that lists the tracks not copied and the playlist
// files not written (the status line, then up to `shown` of them with their
// reasons, then "and N more."), or "" when there is none to list: kept files
// were the user's choice, and are not listed.
std::string CopyOutcomeReport(const CopyJobRecord& job, const std::string& destination, size_t shown = 20);
// Why one track was not copied, beside its name in such a list.
const char* CopyReasonNote(CopyReason why);
// Whether the destination folder is shown: every track copied (as always),
// or at least one.
bool CopyOutcomeShowsFolder(const CopyJobRecord& job);

// The settings a file's placement depends on.
struct CopyRules {
    bool oneFolder;        // copy_to_one_folder
    bool alwaysOverwrite;  // always_overwrite
    // In artist and album folders: "NN Title" (the track number in two
    // digits, "D-NN" when the album has several discs) rather than the title.
    bool numbered = false;
};

// Where one file goes.
struct CopyTarget {
    int result;         // kCopyDone, or the code the file fails with
    std::string path;   // the file to write
    bool askOverwrite;  // something exists at path and the user decides
    CopyReason why;     // kNone, or why the track fails
};

class BackupRecord;

// What a job does with one track, by the backup record and what is on disk.
struct BackupTarget {
    enum class Step {
        kCopy,          // transfer the file to `path`, replacing what is there
        kAlreadyThere,  // the record's file is there as it was written: nothing to do
        kTakeOver,      // a file no record knows, of the track's size: taken as its copy
        kAsk,           // a file is at `path` that the user decides on (replace or keep)
        kFail,          // `why`
    };
    Step step = Step::kFail;
    std::string path;      // the file (full path)
    std::string relative;  // the same, relative to the destination
    CopyReason why = CopyReason::kNone;
};

// Decides where `task` goes in `destination` and what is done there, making
// its folders. The record's file of the track, when there is one: nothing
// to do when it is there as written; copied again when it is gone, or when
// the track changed on the device; replaced when the user changed it only
// if the rules say always (else asked). Without one: the name the layout
// gives it (the title, "Untitled" when empty, with the source's extension
// if it has one; artist and album folders unless one folder), or the first
// free numbered one ("Title-00.mp3", ...) when the record gives that name to
// another track or the job took it already; a file there that no record
// knows is taken into the record when it has the track's size, else replaced or asked
// about as the rules say (an untitled track never replaces a file: it moves
// on to the next name). All names are UTF-8.
// One mark per task, 1 where the task's file is in the backup of
// `destination` as `record` has it, and as the job would leave it: there,
// unchanged since it was written, of the track as the device has it now.
std::vector<char> TracksInBackup(const std::vector<CopyTask>& tasks, const std::string& destination,
                                 const std::string& udid, const BackupRecord& record);

BackupTarget DecideBackupTarget(const std::string& destination, const CopyTask& task, const std::string& udid,
                                const BackupRecord* record, const CopyRules& rules, const CopyJobRecord& job);

