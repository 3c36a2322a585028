// The media database snapshot: list the device, copy its database files
// into a folder of the program's own, and remove the copies again after the
// parse. All device access goes through the DeviceSession it is given, on
// the session's request thread.
#pragma once

#include "common/home.h"
#include "device/mobiledevice/MobileDevice.h"
#include "device/session.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Keeps a window alive during the round trip: runs after every device
// request, with the database bytes copied so far and their total (both 0
// during the walk). Returning false stops the walk or the copy.
using SnapshotProgress = std::function<bool(uint64_t done, uint64_t total)>;

// Told how a copy goes, for a reader that reads the files as they come.
struct SnapshotWatch {
    // The local paths and told sizes of the files the copy will write, in
    // the order it writes them; each exists, empty, when this is called.
    std::function<void(const std::vector<std::pair<std::string, uint64_t>>&)> files;
    // File `index` of those has `bytes` written and flushed.
    std::function<void(size_t index, uint64_t bytes)> have;
    // The copy of file `index` is over; whole when it holds its told size.
    // A file the device would not open is removed again.
    std::function<void(size_t index, bool whole)> end;
};

class Snapshot {
public:
    explicit Snapshot(DeviceSession& session);
    ~Snapshot();  // Release
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // The snapshot folder, without a trailing "/" (see Take). Empty means
    // no snapshot folder: nothing is copied or removed.
    std::string root;
    // Every device path the last walk could not open as a folder, in walk
    // order; one empty string when the root itself could not be listed.
    std::vector<std::string> files;
    // Why the last Copy failed, for the user ("No space left on device",
    // "the device sent 0 of the 4,120 bytes of /iTunes_Control/..."); empty
    // after a copy that succeeded.
    std::string error;
    // Runs every 10 ms at most while a request of the snapshot is out, on
    // the calling thread: a window lets its events run there, and a job
    // checks for Stop. Without it the requests run on the calling thread.
    std::function<void()> pass;

    // The query's own hold on its snapshot folder: a fresh folder in the
    // program's cache folder (common/home.h), which no copy ever writes to.
    // Takes the one-program lock, removes the snapshots a killed program
    // left behind (known by their name and mark, never anything else),
    // makes the folder and sets root. On failure `message` says what the
    // status line shows, and nothing of another program's snapshot changed.
    bool Take(std::string* message);
    // Removes what is left of the snapshot folder and gives the lock back.
    void Release();

    // Walks the folders where a media database can be: the control folders
    // (iTunes_Control, iPod_Control, iTunes/iTunes_Control; names in any
    // case, as libgpod matches them) and there only their iTunes and Artwork
    // folders, as deep as they go. Music, photos and everything else are
    // never visited. Always 1.
    int Dump(const SnapshotProgress& progress = nullptr);
    // Copies every database file of `files` (a path containing "iTunesDB",
    // "ArtworkDB", "iTunesCDB" or "MediaLibrary.sqlitedb") to root + its
    // path; files the device reports as empty are skipped, and a link is
    // copied as the file it leads to. Returns 0 when every one the library
    // is read from came whole; -1 when one could not be written on this
    // computer and -2 when the device did not give all of one (the reason
    // in `error`, the partial copy removed); 1 when `progress` stopped it.
    // Any other file that does not come whole is left out. A database's
    // -shm and -wal are copied before the database itself. With `watch`, it
    // is told how the copy goes.
    int Copy(const SnapshotProgress& progress = nullptr, const SnapshotWatch* watch = nullptr);
    // Deletes those copies and every folder they leave empty, up to and
    // including root. Always 0.
    int Remove();

private:
    DeviceSession& m_session;
    ProgramLock m_lock;
};

// The size the device reports for a file, 0 when it cannot be told.
int get_file_size(afc_connection* connection, const char* devicePath);
// Creates every folder on the way to `path` and `path` itself (results
// ignored): -1 for a null or empty path, else 0.
int mkdir_with_parent(const char* path, int mode);
// Removes a folder and everything below it without following links.
void RemoveTree(const std::string& path);
