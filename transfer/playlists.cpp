#include "transfer/playlists.h"

#include "common/diag.h"
#include "library/text.h"
#include "transfer/copy.h"
#include "transfer/naming.h"
#include "transfer/transfer.h"

#include <fcntl.h>
#include <glib.h>
#include <gpod/itdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

namespace {

const char kExtension[] = ".m3u8";

// A database text as one line of the file: valid UTF-8 (so the file is),
// with control characters, line ends above all, as spaces.
std::string LineText(const char* text) {
    if (!text) return std::string();
    gchar* valid = g_utf8_make_valid(text, -1);
    std::string line(valid);
    g_free(valid);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return line;
}

// The file name's stem: the playlist's name made one safe component, as a
// track's title is.
std::string FileStem(const char* name) {
    std::wstring wide = name ? std::wstring(_locale_from_utf8(name)) : std::wstring();
    get_valid_path_name(wide);
    // An empty name would make a hidden ".m3u8".
    return wide.empty() ? std::string("Untitled") : ToUtf8(wide);
}

using FileIds = std::set<std::pair<dev_t, ino_t>>;

// Whether the regular file at `path` begins as every playlist file written
// here does, and so is taken for one of an earlier job rather than a copied
// track or a file of the user's.
bool WrittenAsPlaylist(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const char head[] = "#EXTM3U\n";
    char buffer[sizeof head - 1];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    return n == static_cast<ssize_t>(sizeof buffer) && std::memcmp(buffer, head, sizeof buffer) == 0;
}

// Whether a playlist file may go to `path`: nothing is there, or a playlist
// file of an earlier job, which it replaces. What cannot be told (a path too
// long, a folder gone) is tried, and the write says why it fails.
bool MayTake(const std::string& path, const FileIds& written, const CopyJobRecord& job) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return true;
    return S_ISREG(st.st_mode) && written.count({st.st_dev, st.st_ino}) == 0 && !job.Wrote(path) &&
           WrittenAsPlaylist(path);
}

// The plain name, or else the first numbered name a playlist file may take;
// files in the names passed over stay as they are. The search ends: only so
// many files are there.
std::string ChooseFile(const std::string& destination, const std::string& stem, const FileIds& written,
                       const CopyJobRecord& job) {
    const size_t ext = sizeof kExtension - 1;
    std::string path = destination + FitStem(stem, ext) + kExtension;
    // Room for the widest numbered suffix ("-999998"), as for tracks.
    const std::string base = destination + FitStem(stem, ext + 7);
    for (int counter = 0; !MayTake(path, written, job); ++counter) path = base + UntitledSuffix(counter) + kExtension;
    return path;
}

// Writes `text` to `path` through a hidden part file in the same folder, so
// that the file is either the whole new text or what was there before.
// False with errno set on failure.
bool WriteWhole(const std::string& path, const std::string& text) {
    // A file the user could not have written is not replaced behind their back.
    if (!TargetReplaceable(path)) return false;
    const std::string part = PartFilePath(path);
    if (unlink(part.c_str()) != 0 && errno != ENOENT) return false;
    // O_EXCL: never through a link someone put in its place.
    int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    int error = 0;
    for (size_t done = 0; done < text.size() && !error;) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR)
            error = n == 0 ? ENOSPC : errno;
    }
    if (close(fd) != 0 && !error) error = errno;
    if (!error && rename(part.c_str(), path.c_str()) != 0) error = errno;
    if (error) {
        unlink(part.c_str());
        errno = error;
    }
    return error == 0;
}

}  // namespace

std::string PathInFolder(const std::string& folder, const std::string& path) {
    const bool inside = path.compare(0, folder.size(), folder) == 0;
    std::string out;
    for (char c : inside ? path.substr(folder.size()) : path) {
        // No "/" doubled, and none leading a relative path (a track folder
        // that could not be made leaves "//" in what was written).
        if (c == '/' && (out.empty() ? inside : out.back() == '/')) continue;
        out += c;
    }
    return out;
}

std::string PlaylistText(const Itdb_Playlist* playlist, const std::string& destination, const CopiedPaths& copied) {
    std::string text;
    for (GList* m = playlist ? playlist->members : nullptr; m; m = m->next) {
        const Itdb_Track* track = static_cast<const Itdb_Track*>(m->data);
        auto it = copied.find(track);
        if (it == copied.end()) continue;
        if (text.empty()) text = "#EXTM3U\n";
        // -1 is the format's word for a length not known.
        const long seconds = track->tracklen > 0 ? track->tracklen / 1000 : -1;
        text += "#EXTINF:" + std::to_string(seconds) + "," +
                (track->artist ? LineText(track->artist) : std::string("Unknown artist")) + " - " +
                LineText(track->title) + "\n";
        const std::string path = PathInFolder(destination, it->second);
        // A line starting with "#" would be read as a comment.
        if (path[0] == '#') text += "./";
        text += path + "\n";
    }
    return text;
}

PlaylistFiles WritePlaylists(const Itdb_iTunesDB* db, const std::string& destination, const CopyJobRecord& job) {
    PlaylistFiles files;
    const CopiedPaths& copied = job.CopiedFiles();
    if (!db || copied.empty()) return files;
    FileIds written;
    for (GList* l = db->playlists; l; l = l->next) {
        Itdb_Playlist* playlist = static_cast<Itdb_Playlist*>(l->data);
        if (!playlist || itdb_playlist_is_mpl(playlist) || itdb_playlist_is_podcasts(playlist)) continue;
        const std::string text = PlaylistText(playlist, destination, copied);
        if (text.empty()) continue;
        const std::string path = ChooseFile(destination, FileStem(playlist->name), written, job);
        if (!WriteWhole(path, text)) {
            diag::Say("Cannot write playlist %s (%s)", path.c_str(), std::strerror(errno));
            files.failed.push_back(PathInFolder(destination, path));
            continue;
        }
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) written.insert({st.st_dev, st.st_ino});
        files.written.push_back(path);
    }
    return files;
}
