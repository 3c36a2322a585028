#include "transfer/copy.h"

#include "library/text.h"
#include "transfer/naming.h"
#include "transfer/transfer.h"

#include <glib.h>
#include <gpod/itdb.h>
#include <sys/stat.h>

#include <unordered_set>

namespace {

// A database string converted for display, or `fallback` when null.
std::wstring Converted(const char* text, const wchar_t* fallback) {
    return text ? std::wstring(_locale_from_utf8(text)) : std::wstring(fallback);
}

// Why `count` tracks were not copied, ending the status line's sentence.
std::string ReasonPhrase(CopyReason why, size_t count) {
    const bool one = count == 1;
    switch (why) {
    case CopyReason::kDeviceGone: return "the device was disconnected";
    case CopyReason::kStalled: return "the iPhone stopped answering";
    case CopyReason::kReadError:
        return one ? "reading it from the device failed" : "reading them from the device failed";
    case CopyReason::kWriteError:
        return one ? "writing it on this computer failed" : "writing them on this computer failed";
    case CopyReason::kDeclined: return one ? "the existing file was kept" : "the existing files were kept";
    case CopyReason::kNoFile: return one ? "the device has no file for it" : "the device has no files for them";
    case CopyReason::kNone:
    case CopyReason::kStopped: break;
    }
    return std::string();
}

// Why one track was not copied, beside its name in the list.
const char* ReasonNote(CopyReason why) {
    switch (why) {
    case CopyReason::kDeviceGone: return "device disconnected";
    case CopyReason::kStalled: return "the iPhone stopped answering";
    case CopyReason::kReadError: return "read error on the device";
    case CopyReason::kWriteError: return "could not write the file";
    case CopyReason::kDeclined: return "declined, the existing file was kept";
    case CopyReason::kNoFile: return "no file on the device";
    case CopyReason::kNone:
    case CopyReason::kStopped: break;
    }
    return "";
}

}  // namespace

bool CopyDestination(const char* home, std::string* folder, std::string* why) {
    if (!home || !*home) {
        *why = "HOME is not set, so there is no iphone.backup folder to copy into.";
        return false;
    }
    if (!g_utf8_validate(home, -1, nullptr)) {
        *why = "HOME is not a UTF-8 path, so the iphone.backup folder in it cannot be named.";
        return false;
    }
    // A HOME that is not there is not made: the copies would land where the
    // user never looks.
    struct stat st;
    if (stat(home, &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = std::string("HOME (") + home + ") does not exist, so there is no iphone.backup folder to copy into.";
        return false;
    }
    *folder = std::string(home) + "/" + "/iphone.backup" + "/";
    return true;
}

std::vector<CopyTask> PlanCopyJob(const std::vector<TrackRow>& rows, const std::vector<char>& marks) {
    std::vector<CopyTask> tasks;
    std::unordered_set<const Itdb_Track*> planned;
    for (size_t row = 0; row < rows.size() && row < marks.size(); ++row) {
        const Itdb_Track* track = rows[row].track;
        if (!marks[row] || !track || !planned.insert(track).second) continue;
        CopyTask task{track,
                      std::string(),
                      Converted(track->artist, L"Unknown artist"),
                      Converted(track->album, L"Unknown album"),
                      Converted(track->title, L""),
                      static_cast<int64_t>(track->size)};
        if (track->ipod_path) {
            // ipod_path separates with ":", the device's file service with "/".
            task.source = ToUtf8(Converted(track->ipod_path, L""));
            for (char& c : task.source)
                if (c == ':') c = '/';
        }
        get_valid_path_name(task.artist);
        get_valid_path_name(task.album);
        get_valid_path_name(task.title);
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
    clock_gettime(CLOCK_REALTIME, &m_began);
}

void CopyJobRecord::NoteWritten(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) m_written.insert({st.st_dev, st.st_ino});
    const size_t slash = path.rfind('/');
    m_folders.insert(slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1));
    m_lastWritten = path;
}

bool CopyJobRecord::Wrote(const std::string& path) const {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && m_written.count({st.st_dev, st.st_ino}) > 0;
}

void CopyJobRecord::Record(const CopyTask& task, CopyReason why) {
    switch (why) {
    case CopyReason::kNone:
        ++m_copied;
        if (task.track && !m_lastWritten.empty()) m_files[task.track] = m_lastWritten;
        m_lastWritten.clear();
        return;
    case CopyReason::kStopped: m_stopped = true; return;
    case CopyReason::kDeviceGone:
    case CopyReason::kStalled: m_endedBy = why; break;
    default: break;
    }
    m_missed.push_back(CopyMiss{CopyTaskName(task), why});
}

void CopyJobRecord::Close(const std::vector<CopyTask>& tasks, size_t next) {
    if (next >= tasks.size()) return;
    if (m_endedBy != CopyReason::kNone) {
        for (size_t i = next; i < tasks.size(); ++i) m_missed.push_back(CopyMiss{CopyTaskName(tasks[i]), m_endedBy});
    } else {
        m_stopped = true;
    }
}

size_t SweepPartFiles(const CopyJobRecord& job, const std::string& destination) {
    size_t removed = RemoveLeftPartFiles(destination, job.Began());
    for (const std::string& folder : job.Folders())
        if (folder != destination) removed += RemoveLeftPartFiles(folder, job.Began());
    return removed;
}

std::string CountText(uint64_t count) {
    std::string digits = std::to_string(count);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

std::string CopyOutcomeStatus(const CopyJobRecord& job) {
    const std::vector<CopyMiss>& missed = job.Missed();
    const size_t playlists = job.PlaylistMisses().size();
    if (!job.Stopped() && missed.empty() && playlists == 0 && job.Copied() == job.Tracks()) return "Ready to copy.";
    std::string text = std::string(job.Stopped() ? "Stopped: copied " : "Copied ") + CountText(job.Copied()) + " of " +
                       CountText(job.Tracks()) + (job.Tracks() == 1 ? " track." : " tracks.");
    if (!missed.empty()) {
        text += " " + CountText(missed.size()) + " could not be copied";
        // After a lost or silent device that is the story, whatever failed
        // before it.
        const bool ended = job.EndedBy() != CopyReason::kNone;
        CopyReason shared = ended ? job.EndedBy() : missed[0].reason;
        for (const CopyMiss& miss : missed)
            if (!ended && miss.reason != shared) shared = CopyReason::kNone;
        const std::string phrase = ReasonPhrase(shared, missed.size());
        if (!phrase.empty()) text += ": " + phrase;
        text += ".";
    }
    if (playlists > 0)
        text += " " + CountText(playlists) + (playlists == 1 ? " playlist" : " playlists") + " could not be written.";
    return text;
}

std::string CopyOutcomeReport(const CopyJobRecord& job, size_t shown) {
    const std::vector<CopyMiss>& missed = job.Missed();
    const std::vector<std::string>& playlists = job.PlaylistMisses();
    if (missed.empty() && playlists.empty()) return std::string();
    std::string text = CopyOutcomeStatus(job) + "\n\nNot copied:";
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
    return job.Copied() > 0 || (!job.Stopped() && job.Missed().empty());
}

CopyTarget ChooseCopyTarget(const std::string& destination, const std::string& artist, const std::string& album,
                            const std::string& title, const std::string& source, const CopyRules& rules,
                            const CopyJobRecord& job) {
    const std::string folder = MakeTrackFolder(destination, artist, album, rules.oneFolder);
    const bool untitled = title.empty();
    // A file without an extension is copied as it is, under the title alone.
    const std::string ext = SourceExtension(source);

    // Leave room for the extension and the widest numbered suffix ("-999998"),
    // so a long title still fits in one file name.
    const size_t widestSuffix = 7;
    std::string base =
        folder + FitStem(untitled ? std::string("Untitled") : title, ext.size() + (untitled ? widestSuffix : 0));
    CopyTarget target{kCopyDone, base + ext, false, CopyReason::kNone};
    // A name this job wrote holds another of its tracks: number this one.
    const bool taken = !untitled && job.Wrote(target.path);
    if (taken) base = folder + FitStem(title, ext.size() + widestSuffix);
    if (untitled || taken) {
        if (!FreeUntitledTarget(base, ext, &target.path)) {
            target.result = kCopyTargetFailed;
            target.why = CopyReason::kWriteError;
        }
    } else if (!rules.alwaysOverwrite) {
        target.askOverwrite = AnyObjectExists(target.path);
    }
    return target;
}
