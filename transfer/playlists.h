// Playlist files beside a copy: after a job, one M3U8 file in the destination
// folder for each playlist of the device that holds tracks the job copied,
// so that the arrangement travels with the music. No window.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

struct _Itdb_iTunesDB;
typedef struct _Itdb_iTunesDB Itdb_iTunesDB;
struct _Itdb_Playlist;
typedef struct _Itdb_Playlist Itdb_Playlist;
struct _Itdb_Track;
typedef struct _Itdb_Track Itdb_Track;
class CopyJobRecord;

// The file each track copied in a job was written to, below the destination
// folder.
using CopiedPaths = std::unordered_map<const Itdb_Track*, std::string>;

// A file's path relative to `folder` (which ends in "/"), runs of "/"
// made one; a path outside `folder` is kept whole.
std::string PathInFolder(const std::string& folder, const std::string& path);

// The M3U8 text of a playlist: "#EXTM3U", then for each of its tracks in
// `copied`, in the playlist's order, "#EXTINF:<seconds>,<artist> - <title>"
// and its file's path relative to `destination`. "" when none of its tracks
// was copied.
std::string PlaylistText(const Itdb_Playlist* playlist, const std::string& destination, const CopiedPaths& copied);

struct PlaylistFiles {
    std::vector<std::string> written;  // the files written, full paths
    std::vector<std::string> failed;   // the files that could not be, relative to the destination
};

// Writes "<name>.m3u8" into `destination` (ending in "/") for every playlist
// of `db` other than the master and podcast lists that holds a track `job`
// copied. A playlist file of an earlier job (a regular file that begins
// "#EXTM3U") is replaced. Anything else in the name stays: a file `job`
// wrote (a track whose file ends in ".m3u8"), a playlist this call wrote, a
// file, folder or link of the user's; the file then takes the first numbered
// name ("Name-00.m3u8", ...) that is free or holds a playlist file of an
// earlier job. Each file is written whole or not at all; a failure prints a
// line and the rest go on.
PlaylistFiles WritePlaylists(const Itdb_iTunesDB* db, const std::string& destination, const CopyJobRecord& job);
