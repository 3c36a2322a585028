#include "transfer/copy.h"

#include "library/text.h"
#include "transfer/naming.h"
#include "transfer/transfer.h"

#include <glib.h>
#include <gpod/itdb.h>

namespace {

// A database string converted for display, or `fallback` when null.
std::wstring Converted(const char* text, const wchar_t* fallback) {
    return text ? std::wstring(_locale_from_utf8(text)) : std::wstring(fallback);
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
    *folder = std::string(home) + "/" + "/iphone.backup" + "/";
    return true;
}

std::vector<CopyTask> PlanCopyJob(const std::vector<TrackRow>& rows, const std::vector<char>& marks) {
    std::vector<CopyTask> tasks;
    for (size_t row = 0; row < rows.size() && row < marks.size(); ++row) {
        const Itdb_Track* track = rows[row].track;
        if (!marks[row] || !track) continue;
        CopyTask task{track, std::string(), Converted(track->artist, L"Unknown artist"),
                      Converted(track->album, L"Unknown album"), Converted(track->title, L""),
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

CopyTarget ChooseCopyTarget(const std::string& destination, const std::string& artist, const std::string& album,
                            const std::string& title, const std::string& source, const CopyRules& rules) {
    const std::string folder = MakeTrackFolder(destination, artist, album, rules.oneFolder);
    const bool untitled = title.empty();
    const std::string ext = SourceExtension(source);
    if (ext.empty()) return CopyTarget{kCopySourceFailed, std::string(), false};

    // Leave room for the extension and the widest numbered suffix ("-999998"),
    // so a long title still fits in one file name.
    const size_t widestSuffix = 7;
    const std::string base =
        folder + FitStem(untitled ? std::string("Untitled") : title, ext.size() + (untitled ? widestSuffix : 0));
    CopyTarget target{kCopyDone, base + ext, false};
    if (untitled) {
        if (!FreeUntitledTarget(base, ext, &target.path)) target.result = kCopyTargetFailed;
    } else if (!rules.alwaysOverwrite) {
        target.askOverwrite = AnyObjectExists(target.path);
    }
    return target;
}

int GaugePercent(int64_t done, int64_t total) {
    if (total == 0) return -1;
    double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    if (!(percent > 0)) return 0;
    if (percent > 100) return 100;
    return static_cast<int>(percent);
}
