/*
 * Decides what a copy job does with each selected track and keeps account of how it went.
 * PlanCopyJob turns the marked rows into tasks; DecideBackupTarget picks a path and a step for one
 * task from the backup record, the disk and the paths the job has taken; CopyJobRecord collects
 * the outcomes, from which the text functions build the status line and the report. A path must be
 * claimed or reserved in CopyJobRecord before the next task is decided, or two tracks can be given
 * the same one. File contents are not transferred here, but folders are made and leftover part
 * files are swept.
 */
#include "transfer/copy.h"

#include "library/text.h"
#include "transfer/naming.h"
#include "transfer/record.h"
#include "transfer/transfer.h"

#include <glib.h>
#include <gpod/itdb.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include <unordered_set>

namespace {

// A database string converted for display, or `fallback` when null.
std::wstring Converted(const char* text, const wchar_t* fallback) {
    // Only null gets the fallback; an empty string does not. The fallback itself must not be null,
    // since a std::wstring cannot be built from a null pointer.
    return text ? std::wstring(_locale_from_utf8(text)) : std::wstring(fallback);
}

// Why `count` tracks were not copied, ending the status line's sentence.
std::string ReasonPhrase(CopyReason why, size_t count) {
    // The phrase follows a count, as in "3 could not be copied: ...", so its pronoun has to agree
    // with that count.
    const bool one = count == 1;
    switch (why) {
    case CopyReason::kDeviceGone: return "the device was disconnected";
    case CopyReason::kStalled: return "the iPhone stopped answering";
    case CopyReason::kDestinationFault: return "the destination folder could not take them";
    case CopyReason::kReadError:
        return one ? "reading it from the device failed" : "reading them from the device failed";
    case CopyReason::kWriteError:
        return one ? "writing it on this computer failed" : "writing them on this computer failed";
    case CopyReason::kDeclined: return one ? "the existing file was kept" : "the existing files were kept";
    case CopyReason::kNoFile: return one ? "the device has no file for it" : "the device has no files for them";
    // These give an empty phrase, and CopyOutcomeStatus then leaves out the colon as well. With no
    // default label, compilers can warn about an enumerator that is not handled.
    case CopyReason::kNone:
    case CopyReason::kAlreadyThere:
    case CopyReason::kStopped: break;
    }
    return std::string();
}

// Why one track was not copied, beside its name in the list.
const char* ReasonNote(CopyReason why) {
    switch (why) {
    case CopyReason::kDeviceGone: return "device disconnected";
    case CopyReason::kStalled: return "the iPhone stopped answering";
    case CopyReason::kDestinationFault: return "the destination folder could not take it";
    case CopyReason::kReadError: return "read error on the device";
    case CopyReason::kWriteError: return "could not write the file";
    case CopyReason::kDeclined: return "declined, the existing file was kept";
    case CopyReason::kNoFile: return "no file on the device";
    case CopyReason::kAlreadyThere: return "already in the backup";
    case CopyReason::kNone:
    case CopyReason::kStopped: break;
    }
    return "";
}

}  // namespace

// Rows and marks are matched by index, and rows beyond the shorter of the two are ignored. The
// tasks keep pointers to the library's tracks, so the library must outlive them.
std::vector<CopyTask> PlanCopyJob(const std::vector<TrackRow>& rows, const std::vector<char>& marks,
                                  const Itdb_iTunesDB* library) {
    std::vector<CopyTask> tasks;
    tasks.reserve(rows.size());
    std::unordered_set<const Itdb_Track*> planned;
    // A key two tracks share tells neither apart (dbid2 holds the
    // database's own key, 0 when it had none).
    std::unordered_map<uint64_t, int> keys;
    // Counts keys over the whole library, not just the marked rows, so a track's identity does not
    // depend on what is selected. Without a library the map stays empty and every task falls back
    // to its path.
    if (library)
        for (GList* l = library->tracks; l; l = l->next)
            if (const Itdb_Track* t = static_cast<const Itdb_Track*>(l->data); t && t->dbid2) ++keys[t->dbid2];
    for (size_t row = 0; row < rows.size() && row < marks.size(); ++row) {
        const Itdb_Track* track = rows[row].track;
        // The order of the tests matters: a track enters the set only from a marked row, so an
        // unmarked earlier row does not suppress a marked later one.
        if (!marks[row] || !track || !planned.insert(track).second) continue;
        // The values are positional and must follow the order of CopyTask's members. Folder,
        // numbers and identity are filled in further down.
        CopyTask task{track,
                      std::string(),
                      Converted(track->artist, L"Unknown artist"),
                      Converted(track->album, L"Unknown album"),
                      Converted(track->title, L""),
                      static_cast<int64_t>(track->size),
                      std::wstring(),
                      0,
                      0,
                      0,
                      std::string()};
        if (track->ipod_path) {
            // ipod_path separates with ":", the device's file service with "/".
            task.source = ToUtf8(Converted(track->ipod_path, L""));
            for (char& c : task.source)
                if (c == ':') c = '/';
        }
        get_valid_path_name(task.artist);
        get_valid_path_name(task.album);
        get_valid_path_name(task.title);
        // Folders as music players file albums: by the album's artist, and
        // compilations together.
        if (track->compilation) {
            task.folder = L"Compilations";
        } else if (track->albumartist && *track->albumartist) {
            task.folder = Converted(track->albumartist, L"");
            get_valid_path_name(task.folder);
        } else {
            // Reuses the artist after it went through get_valid_path_name, so it needs no second
            // pass.
            task.folder = task.artist;
        }
        task.trackNr = track->track_nr;
        task.discNr = track->cd_nr;
        task.discs = track->cds;
        const auto key = keys.find(track->dbid2);
        // If two tracks both carry key 77, each is identified by its path; a key held by one track
        // alone gives "key:77". The prefixes keep the two kinds from colliding in the record.
        task.identity = track->dbid2 && key != keys.end() && key->second == 1 ? "key:" + std::to_string(track->dbid2)
                                                                              : "path:" + task.source;
        tasks.push_back(std::move(task));
    }
    return tasks;
}

int64_t CopyJobTotal(const std::vector<CopyTask>& tasks) {
    int64_t total = 0;
    for (const CopyTask& task : tasks) total += task.size;
    return total;
}

std::string CopyTaskName(const CopyTask& task) {
    return ToUtf8(task.artist + L"/" + task.album + L"/" + task.title);
}

CopyJobRecord::CopyJobRecord(size_t tracks) : m_tracks(tracks) {
    // Wall-clock time, because SweepPartFiles hands it on to be compared with file times; a
    // monotonic clock would not be comparable.
    clock_gettime(CLOCK_REALTIME, &m_began);
}

// Must run before Record for the same task, which takes the path from m_lastWritten. If lstat
// fails, the path is still claimed by name and only the device and inode are not known.
void CopyJobRecord::NoteWritten(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) m_written.insert({st.st_dev, st.st_ino});
    m_claimed.insert(path);
    const size_t slash = path.rfind('/');
    // A path without a slash lies in the current directory, noted as "./" to keep the rule that
    // each folder ends in "/".
    m_folders.insert(slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1));
    m_lastWritten = path;
}

bool CopyJobRecord::Wrote(const std::string& path) const {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && m_written.count({st.st_dev, st.st_ino}) > 0;
}

// Books one outcome. Those that return early are not misses; the others reach the end and are
// listed with their reason.
void CopyJobRecord::Record(const CopyTask& task, CopyReason why, int64_t bytes) {
    switch (why) {
    case CopyReason::kNone:
        ++m_copied;
        m_copiedBytes += bytes;
        if (task.track) m_inBackup.push_back(task.track);
        if (task.track && !m_lastWritten.empty()) m_files[task.track] = m_lastWritten;
        // Cleared so that a later copy recorded without a noted file is not credited with this
        // one.
        m_lastWritten.clear();
        return;
    case CopyReason::kStopped: m_stopped = true; return;
    case CopyReason::kDeclined:
        ++m_kept;
        // No path is known on this route, so the second half stays empty; RecordKept supplies one.
        m_keptFiles.emplace_back(CopyTaskName(task), std::string());
        return;
    case CopyReason::kAlreadyThere:
        ++m_alreadyThere;
        if (task.track) m_inBackup.push_back(task.track);
        return;
    case CopyReason::kDeviceGone:
    case CopyReason::kStalled:
    // Setting m_endedBy makes Finished() true and gives Close the reason for the tasks not
    // started.
    case CopyReason::kDestinationFault: m_endedBy = why; break;
    default: break;
    }
    m_missed.push_back(CopyMiss{CopyTaskName(task), why});
}

// Enters the file directly instead of through m_lastWritten, since nothing was written for this
// track.
void CopyJobRecord::RecordAlreadyThere(const CopyTask& task, const std::string& path) {
    ++m_alreadyThere;
    Claim(path);
    if (task.track) {
        m_files[task.track] = path;
        m_inBackup.push_back(task.track);
    }
}

void CopyJobRecord::RecordKept(const CopyTask& task, const std::string& path) {
    ++m_kept;
    m_keptFiles.emplace_back(CopyTaskName(task), path);
    Claim(path);
}

// Feeds both sets: Claimed compares the path text, while Wrote compares device and inode and so
// also recognises the file under another spelling.
void CopyJobRecord::Claim(const std::string& path) {
    m_claimed.insert(path);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) m_written.insert({st.st_dev, st.st_ino});
}

// Compares text exactly, so callers must build paths the same way each time, as the destination
// with its "/" plus the relative name.
bool CopyJobRecord::Claimed(const std::string& path) const {
    return m_claimed.count(path) > 0 || m_reserved.count(path) > 0;
}

// Keeps the specific text for CopyOutcomeStatus, which shows it in place of the general phrase for
// a destination fault.
void CopyJobRecord::EndLocally(const CopyTask& task, const std::string& why) {
    m_localFault = why;
    Record(task, CopyReason::kDestinationFault);
}

// Here next is the first task that was not started. With 10 tasks, next 7 and a lost device, tasks
// 7, 8 and 9 become misses; with no ending fault the job is only marked stopped. When next is past
// the last task nothing changes.
void CopyJobRecord::Close(const std::vector<CopyTask>& tasks, size_t next) {
    if (next >= tasks.size()) return;
    if (m_endedBy != CopyReason::kNone) {
        for (size_t i = next; i < tasks.size(); ++i) m_missed.push_back(CopyMiss{CopyTaskName(tasks[i]), m_endedBy});
    } else {
        m_stopped = true;
    }
}

size_t SweepPartFiles(const CopyJobRecord& job, const std::string& destination) {
    // The destination is swept even if no file was written directly in it, since an earlier job
    // may have left part files there.
    size_t removed = RemoveLeftPartFiles(destination, job.Began());
    for (const std::string& folder : job.Folders())
        if (folder != destination) removed += RemoveLeftPartFiles(folder, job.Began());
    return removed;
}

std::string CountText(uint64_t count) {
    std::string digits = std::to_string(count);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three: in 39988 that
        // is before the third digit, giving 39,988.
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

std::string SizeText(int64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1000.0;
    size_t unit = 0;
    // The limit is 999.95 because "%.1f" would round such a value up to 1000.0. So 999,950 bytes
    // reads "1.0 MB" and 999,900 reads "999.9 KB". TB is the last unit, so larger values just
    // grow.
    while (value >= 999.95 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string ShownPath(const std::string& folder) {
    std::string shown;
    for (char c : folder)
        if (c != '/' || shown.empty() || shown.back() != '/') shown += c;
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    const char* home = std::getenv("HOME");
    std::string h = home ? home : "";
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    // The comparison includes the slash, so with a home of /home/user the folder /home/user2 is
    // not shortened. A home of "/" or an unset HOME shortens nothing.
    if (h.size() > 1 && (shown == h || shown.compare(0, h.size() + 1, h + "/") == 0))
        shown = "~" + shown.substr(h.size());
    return shown;
}

// Builds the line clause by clause and skips those whose count is zero, apart from the opening
// one, which then says that no new tracks were copied.
std::string CopyOutcomeStatus(const CopyJobRecord& job, const std::string& destination) {
    const std::vector<CopyMiss>& missed = job.Missed();
    const size_t playlists = job.PlaylistMisses().size();
    std::string text = job.Stopped() ? "Stopped: copied " : "Copied ";
    if (job.Copied() == 0)
        text += "no new tracks";
    else
        text += CountText(job.Copied()) + (job.Copied() == 1 ? " new track (" : " new tracks (") +
                SizeText(job.CopiedBytes()) + ")";
    text += " to " + ShownPath(destination) + ".";
    if (job.AlreadyThere() > 0)
        text += " " + CountText(job.AlreadyThere()) + (job.AlreadyThere() == 1 ? " was" : " were") + " already there.";
    if (job.Kept() > 0)
        text +=
            " " + CountText(job.Kept()) + (job.Kept() == 1 ? " existing file was kept." : " existing files were kept.");
    if (!missed.empty()) {
        text += " " + CountText(missed.size()) + " could not be copied";
        // After a lost or silent device, or a full disk, that is the story,
        // whatever failed before it.
        const bool ended = job.EndedBy() != CopyReason::kNone;
        // Without an ending fault, a reason is given only if every miss has it: two read errors
        // name it, a read and a write error reset it to kNone and leave the plain count. Once
        // kNone it stays so, because Record adds no miss with that reason.
        CopyReason shared = ended ? job.EndedBy() : missed[0].reason;
        for (const CopyMiss& miss : missed)
            if (!ended && miss.reason != shared) shared = CopyReason::kNone;
        std::string phrase = ReasonPhrase(shared, missed.size());
        if (shared == CopyReason::kDestinationFault && !job.LocalFault().empty())
            phrase = ShownPath(destination) + ": " + job.LocalFault();
        if (!phrase.empty()) text += ": " + phrase;
        text += ".";
    }
    if (playlists > 0)
        text += " " + CountText(playlists) + (playlists == 1 ? " playlist" : " playlists") + " could not be written.";
    if (!job.recordNotice.empty()) text += " " + job.recordNotice;
    return text;
}

const char* CopyReasonNote(CopyReason why) {
    return ReasonNote(why);
}

// Returns an empty string when there are no misses, which a caller can take as nothing to show.
std::string CopyOutcomeReport(const CopyJobRecord& job, const std::string& destination, size_t shown) {
    const std::vector<CopyMiss>& missed = job.Missed();
    const std::vector<std::string>& playlists = job.PlaylistMisses();
    if (missed.empty() && playlists.empty()) return std::string();
    std::string text = CopyOutcomeStatus(job, destination) + "\n\nNot copied:";
    // Tracks and playlists are numbered as one list, tracks first. With 18 tracks, 5 playlists and
    // a limit of 20, it lists all the tracks and 2 playlists, then "and 3 more.".
    const size_t count = missed.size() + playlists.size();
    for (size_t i = 0; i < count && i < shown; ++i) {
        if (i < missed.size())
            text += "\n" + missed[i].name + " \u2014 " + ReasonNote(missed[i].reason);
        else
            text += "\n" + playlists[i - missed.size()] + " \u2014 could not write the playlist file";
    }
    if (count > shown) text += "\nand " + CountText(count - shown) + " more.";
    return text;
}

bool CopyOutcomeShowsFolder(const CopyJobRecord& job) {
    // Also true when nothing needed copying, as when all tracks were there already, provided the
    // job was neither stopped nor had misses.
    return job.Copied() > 0 || (!job.Stopped() && job.Missed().empty());
}

namespace {

// A relative path of the record's that stays inside the destination: no
// "..", no "." and no empty component, not absolute.
bool InsideDestination(const std::string& relative) {
    if (relative.empty() || relative[0] == '/') return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = relative.find('/', start);
        // For the last component slash is npos; the count is then larger than what is left, and
        // substr stops at the end.
        const std::string part = relative.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// Whether the record's copy of `task` is in `folder` as it was written, and
// of the track as the device has it now.
bool AsWritten(const std::string& folder, const CopyTask& task, const RecordedFile& recorded) {
    int64_t size = 0, mtime = 0;
    return InsideDestination(recorded.file) && recorded.deviceSize == task.size &&
           FileStamp(folder + recorded.file, &size, &mtime) && size == recorded.size && mtime == recorded.mtimeNs;
}

// Makes the folders on the way to `relative` below `destination`.
void MakeFolders(const std::string& destination, const std::string& relative) {
    // For "A/B/x.mp3" it makes A and then A/B, parents first, and leaves the file name alone. A
    // folder that exists makes mkdir fail, which does not stop the walk. The destination must
    // already end in "/".
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
        mkdir((destination + relative.substr(0, slash)).c_str(), 0777);
}

// "NN Title", or "D-NN Title" on an album of several discs; the title alone
// without a track number.
std::string NumberedStem(const CopyTask& task, const std::string& title) {
    if (task.trackNr <= 0) return title;
    char number[32];
    if (task.discs > 1 && task.discNr > 0)
        std::snprintf(number, sizeof number, "%d-%02d ", task.discNr, task.trackNr);
    else
        std::snprintf(number, sizeof number, "%02d ", task.trackNr);
    return number + title;
}

}  // namespace

std::vector<char> TracksInBackup(const std::vector<CopyTask>& tasks, const std::string& destination,
                                 const std::string& udid, const BackupRecord& record) {
    // The record's paths are relative, so the folder needs its "/" before they are appended. An
    // empty destination stays empty, as adding a slash would turn it into the root.
    const std::string folder = destination.empty() || destination.back() == '/' ? destination : destination + "/";
    std::vector<char> in(tasks.size(), 0);
    // An empty record matches nothing, so this returns without looking at any file.
    if (record.Size() == 0) return in;
    for (size_t i = 0; i < tasks.size(); ++i) {
        const RecordedFile* recorded = record.Find(udid, tasks[i].identity);
        in[i] = recorded && AsWritten(folder, tasks[i], *recorded);
    }
    return in;
}

// Tries the file the record has for the track first, and falls through to choosing a name by the
// layout only if that file cannot be used.
BackupTarget DecideBackupTarget(const std::string& destination, const CopyTask& task, const std::string& udid,
                                const BackupRecord* record, const CopyRules& rules, const CopyJobRecord& job) {
    BackupTarget target;
    const std::string folder = destination.empty() || destination.back() == '/' ? destination : destination + "/";
    const auto done = [&](BackupTarget::Step step, const std::string& relative) {
        target.step = step;
        target.relative = relative;
        target.path = folder + relative;
        return target;
    };
    const RecordedFile* recorded = record ? record->Find(udid, task.identity) : nullptr;
    // A recorded path that another track of this job has taken is passed over, and this track gets
    // a different name below.
    if (recorded && InsideDestination(recorded->file) && !job.Claimed(folder + recorded->file)) {
        const std::string path = folder + recorded->file;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            // Gone: copied again, to where the record has it.
            MakeFolders(folder, recorded->file);
            return done(BackupTarget::Step::kCopy, recorded->file);
        }
        if (S_ISREG(st.st_mode)) {
            // Size and modification time together stand for "unchanged"; the contents are not
            // read. This is the same test as in AsWritten, so the marks from TracksInBackup agree
            // with what the job does.
            if (st.st_size == recorded->size && StampOf(st) == recorded->mtimeNs) {
                // As written: the copy of this track, unless the track
                // itself changed on the device since.
                return done(recorded->deviceSize == task.size ? BackupTarget::Step::kAlreadyThere
                                                              : BackupTarget::Step::kCopy,
                            recorded->file);
            }
            // Changed since it was written: the user's now.
            return done(rules.alwaysOverwrite ? BackupTarget::Step::kCopy : BackupTarget::Step::kAsk, recorded->file);
        }
        // Something else than a file stands there now: the track takes a
        // name of its own below.
    }

    const std::string trackFolder = MakeTrackFolder(folder, ToUtf8(task.folder), ToUtf8(task.album), rules.oneFolder);
    // Cutting off the destination leaves the relative part, which is the form the record uses; it
    // relies on MakeTrackFolder returning a path that starts with folder.
    const std::string prefix = trackFolder.substr(folder.size());
    const bool untitled = task.title.empty();
    // A file without an extension is copied as it is, under the title alone.
    const std::string ext = SourceExtension(task.source);
    const std::string title = untitled ? std::string("Untitled") : ToUtf8(task.title);
    const std::string stem = !untitled && rules.numbered && !rules.oneFolder ? NumberedStem(task, title) : title;
    // Room for the extension and the widest numbered suffix ("-999998"),
    // so a long title still fits in one file name.
    const size_t widestSuffix = 7;
    // The shortened base is used for numbered names only. The first, unnumbered name is fitted
    // with room for just the extension, so it can keep up to seven bytes more of a long title.
    const std::string base = FitStem(stem, ext.size() + widestSuffix);
    constexpr int kLimit = 1000000;
    // Counter -1 stands for the plain name and 0 to 999998 for the numbered ones, a million
    // candidates in all. An untitled track's plain name uses the base too.
    for (int counter = -1; counter < kLimit - 1; ++counter) {
        const std::string name =
            (counter < 0 ? (untitled ? base : FitStem(stem, ext.size())) : base + UntitledSuffix(counter)) + ext;
        const std::string relative = prefix + name;
        const std::string path = folder + relative;
        if (job.Claimed(path)) continue;
        // A name the record gives another track is that track's.
        if (record && record->OwnerOf(relative)) continue;
        struct stat st;
        // lstat does not follow links, so a dangling link counts as a name in use.
        if (lstat(path.c_str(), &st) != 0) return done(BackupTarget::Step::kCopy, relative);
        // Something no record knows: a copy of this track when it has its
        // size (a backup made before the record, or a row a kill lost).
        // Without a record to take it into, it stays a file like any other.
        if (record && S_ISREG(st.st_mode) && st.st_size == task.size)
            return done(BackupTarget::Step::kTakeOver, relative);
        // An untitled track never replaces a file: it takes the next name.
        if (untitled || S_ISDIR(st.st_mode)) continue;
        return done(rules.alwaysOverwrite ? BackupTarget::Step::kCopy : BackupTarget::Step::kAsk, relative);
    }
    // Reached only when every candidate name was passed over; path and relative stay empty.
    target.step = BackupTarget::Step::kFail;
    target.why = CopyReason::kWriteError;
    return target;
}
