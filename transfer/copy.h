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
#include <utility>
#include <vector>

// The job's destination folder: HOME + "/" + "/iphone.backup" + "/". The
// doubled "/" is how the folder has always been written (the file system
// reads it as one); it shows in diagnostic lines and in what xdg-open gets.
// False, with the reason for the user, when HOME is unset or empty (there is
// no such folder) or not UTF-8 (the paths are handed on as text and would
// not lead back to it).
bool CopyDestination(const char* home, std::string* folder, std::string* why);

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
};

// The tasks for the rows marked in `marks`, in row order; rows without a
// track are left out, and a track on several rows (a playlist that holds it
// more than once) is one task, at its first row. The job reads this once,
// when it starts.
std::vector<CopyTask> PlanCopyJob(const std::vector<TrackRow>& rows, const std::vector<char>& marks);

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

    // How one task ended: kNone when copied. kStopped is no miss: the user
    // asked for it. kDeviceGone and kStalled end the job.
    void Record(const CopyTask& task, CopyReason why);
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
    bool Stopped() const { return m_stopped; }
    // kDeviceGone or kStalled when the device ended the job, else kNone.
    CopyReason EndedBy() const { return m_endedBy; }
    const std::vector<CopyMiss>& Missed() const { return m_missed; }
    const std::vector<std::string>& PlaylistMisses() const { return m_playlistMisses; }
    // Each track copied, with the file it was written to (as written: below
    // the destination folder).
    const std::unordered_map<const Itdb_Track*, std::string>& CopiedFiles() const { return m_files; }

    // Why the last file the job handed to the copy was not copied (kNone
    // when it was); the file copy sets it for the job's loop.
    CopyReason lastReason = CopyReason::kNone;

private:
    size_t m_tracks;
    size_t m_copied = 0;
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
};

// Removes the part files that copies killed before their end left in the
// folders the job wrote into and in `destination`, as RemoveLeftPartFiles
// says; those changed since the job began stay. Returns how many it removed.
size_t SweepPartFiles(const CopyJobRecord& job, const std::string& destination);

// A count with thousands separators: 2,381.
std::string CountText(uint64_t count);

// The status line after a job: "Ready to copy." when every track was
// copied and every playlist file written; otherwise how many of how many
// were, how many could not be and, when they share one, why, and how many
// playlist files could not be written.
std::string CopyOutcomeStatus(const CopyJobRecord& job);
// The text of the box that lists the tracks not copied and the playlist
// files not written (the status line, then up to `shown` of them with their
// reasons, then "and N more."), or "" when there is none to list.
std::string CopyOutcomeReport(const CopyJobRecord& job, size_t shown = 20);
// Whether the destination folder is shown: every track copied (as always),
// or at least one.
bool CopyOutcomeShowsFolder(const CopyJobRecord& job);

// The settings a file's placement depends on.
struct CopyRules {
    bool oneFolder;        // copy_to_one_folder
    bool alwaysOverwrite;  // always_overwrite
};

// Where one file goes.
struct CopyTarget {
    int result;         // kCopyDone, or the code the file fails with
    std::string path;   // the file to write
    bool askOverwrite;  // something exists at path and the user decides
    CopyReason why;     // kNone, or why the track fails
};

// Makes the track's folders (artist and album, unless one folder) and
// chooses the file: the title ("Untitled" when empty) with the source's
// extension, if it has one. An untitled track, and a titled one whose name
// `job` already wrote, takes the first free numbered name ("Title-00.mp3",
// ...); a titled one replaces a file of an earlier job, after asking unless
// the rules say always. Fails with kCopyTargetFailed when no numbered name
// is free. All names are UTF-8.
CopyTarget ChooseCopyTarget(const std::string& destination, const std::string& artist, const std::string& album,
                            const std::string& title, const std::string& source, const CopyRules& rules,
                            const CopyJobRecord& job);

