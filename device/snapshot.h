// The media database snapshot: list the device, copy its database files
// below copy_root, and remove the copies again after the parse. All device
// access goes through hAFC.
#pragma once

#include "common/home.h"
#include "device/mobiledevice/MobileDevice.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The snapshot folder, without a trailing "/" (see TakeSnapshotFolder),
// while a query runs. Empty means no snapshot folder: nothing is copied or
// removed.
extern std::string copy_root;
// Every device path the last walk could not open as a folder, in walk order;
// one empty string when the root itself could not be listed.
extern std::vector<std::string> g_fileList;

// Why the last sh_copy_iTunes_Control failed, for the user ("No space left
// on device", "the device sent 0 of the 4,120 bytes of /iTunes_Control/...");
// empty after a copy that succeeded.
extern std::string g_snapshotError;

// Keeps a window alive during the round trip: runs after every device
// request, with the database bytes copied so far and their total (both 0
// during the walk). Returning false stops the walk or the copy.
using SnapshotProgress = std::function<bool(uint64_t done, uint64_t total)>;

// Walks the folders where a media database can be: the control folders
// (iTunes_Control, iPod_Control, iTunes/iTunes_Control; names in any case,
// as libgpod matches them) and there only their iTunes and Artwork folders,
// as deep as they go. Music, photos and everything else are never visited.
// Always 1.
int sh_dump(const SnapshotProgress& progress = nullptr);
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

// Copies every database file of g_fileList (a path containing "iTunesDB",
// "ArtworkDB", "iTunesCDB" or "MediaLibrary.sqlitedb") to copy_root + its
// path; files the device reports as empty are skipped, and a link is
// copied as the file it leads to. Returns 0 when every one the library is
// read from came whole; -1 when one could not be written on this computer
// and -2 when the device did not give all of one (the reason in
// g_snapshotError, the partial copy removed); 1 when `progress` stopped it.
// Any other file that does not come whole is left out. A database's -shm
// and -wal are copied before the database itself. With `watch`, it is told
// how the copy goes.
int sh_copy_iTunes_Control(const SnapshotProgress& progress = nullptr, const SnapshotWatch* watch = nullptr);
// Deletes those copies and every folder they leave empty, up to and
// including copy_root. Always 0.
int sh_remove_dump();
// The size the device reports for a file, 0 when it cannot be told.
int get_file_size(afc_connection* connection, const char* devicePath);
// Creates every folder on the way to `path` and `path` itself (results
// ignored): -1 for a null or empty path, else 0.
int mkdir_with_parent(const char* path, int mode);

// The query's own hold on its snapshot folder: a fresh folder in the
// program's cache folder (common/home.h), which no copy ever writes to.
// TakeSnapshotFolder takes the one-program lock, removes the snapshots a
// killed program left behind (known by their name and mark, never anything
// else), makes the folder and sets copy_root. On failure it sets `message`
// to what the status line shows and changes nothing of another program's
// snapshot.
struct SnapshotFolder {
    ProgramLock lock;
    std::string message;
};
bool TakeSnapshotFolder(SnapshotFolder* folder);
// Removes what is left of the snapshot folder and gives the lock back.
void ReleaseSnapshotFolder(SnapshotFolder* folder);
// Removes a folder and everything below it without following links.
void RemoveTree(const std::string& path);
