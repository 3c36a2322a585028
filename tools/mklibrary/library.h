// The library that mklibrary writes: tracks and playlists as plain values,
// before they become libgpod records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mklib {

using Text = std::optional<std::string>;  // nullopt: the field is absent (null)

// How the media file on disk relates to the recorded size.
enum class FileMode {
    Same,      // exactly `size` bytes
    None,      // no file at all
    Exact,     // exactly `fileBytes` bytes
    Relative,  // `size` + `fileBytes` bytes (fileBytes may be negative)
};

enum class Origin { Synced, Purchase, Podcast };

// Under libgpod's names, which the writer goes by (TRACK_TEXT_FIELDS and
// TRACK_NUMBER_FIELDS in library/records.h).
struct Track {
    Text title, artist, album, genre, filetype, comment, composer, grouping;
    Text albumartist;         // the album's artist; a MediaLibrary takes the artist's when absent
    uint8_t compilation = 0;  // non-zero: the album is a compilation (iTunesDB)
    uint32_t size = 0;
    int32_t bitrate = 0;
    uint32_t id = 0;
    uint8_t app_rating = 0;
    uint32_t mediatype = 1;  // audio
    int32_t tracklen = 0;    // milliseconds
    int32_t year = 0;
    int32_t track_nr = 0, tracks = 0;
    int32_t cd_nr = 0, cds = 0;
    // The item's key in a MediaLibrary; one is drawn from the seed when absent.
    std::optional<int64_t> pid;
    // Where a MediaLibrary keeps the file when its path is assigned: synced
    // music under iTunes_Control/Music/Fnn, store purchases under Purchases,
    // podcast episodes under Podcasts. An iTunesDB keeps every file in Fnn.
    Origin origin = Origin::Synced;
    // ipod_path as stored in the database (":"-separated). When `autoPath` is
    // set the writer assigns iTunes_Control:Music:Fnn:XXXX.<ext>.
    bool autoPath = true;
    std::string ext = "mp3";
    Text ipod_path;
    FileMode file = FileMode::Same;
    int64_t fileBytes = 0;
};

struct Playlist {
    Text name;
    std::vector<size_t> members;  // indexes into Library::tracks
    bool podcast = false;
    bool hidden = false;     // MediaLibrary only: a list the device does not show
    bool purchased = false;  // MediaLibrary only: the store's Purchased list
};

struct Library {
    std::vector<Track> tracks;
    Playlist master;                  // written first, flagged as the master playlist
    std::vector<Playlist> playlists;  // the others, in database order
};

// What the media file of a track will hold, in bytes; -1 when no file is written.
int64_t MediaFileBytes(const Track& t);

// Parses the --from text. On failure returns false and a message naming the line.
bool ParseDescription(const std::string& text, Library* lib, std::string* error);

// The built-in demo library (37 tracks). With `phone` set it is shaped as a
// device of today holds it: three store purchases that the library's own
// list lacks, in a Purchased list, and three items only in the cloud.
Library DemoLibrary(uint64_t seed, bool phone = false);

struct GenerateOptions {
    size_t tracks = 100;
    size_t artists = 0;  // 0: derived from tracks
    size_t albums = 0;   // 0: derived from tracks
    size_t playlists = 3;
    uint64_t seed = 1;
    uint32_t minSize = 1024;
    uint32_t maxSize = 4096;
    // Shaped as a device of today holds it: every 7th item a store purchase
    // (in a Purchased list, not in the library's own list), every 50th only
    // in the cloud.
    bool phone = false;
};
Library GeneratedLibrary(const GenerateOptions& options);

// The database a device generation keeps.
enum class Format {
    ITunesDB,      // iPhone OS 1-2: iTunes_Control/iTunes/iTunesDB
    ITunesCDB,     // iPhone OS 3-4: the compressed iTunesCDB beside a 0-byte iTunesDB
    MediaLibrary,  // iOS 5 and later: MediaLibrary.sqlitedb with its -wal and -shm
};
// Layout of a MediaLibrary (iOS 5-7 or later): Old keeps list members as
// blobs in container_items and file kinds in location_kind, an item's kind
// in item.location_kind_id; New keeps one container_item row per member,
// the kind's number in item_extra.location_kind_id and no location_kind
// table.
enum class Schema { Old, New };

struct WriteOptions {
    uint64_t seed = 1;
    Format format = Format::ITunesDB;
    Schema schema = Schema::New;
    bool media = true;        // write the media files
    bool artworkDb = false;   // iTunes_Control/Artwork/ArtworkDB
    bool extraDbNames = false;
};
// Writes the device folder below `dir`. On failure returns false with a message.
bool WriteLibrary(const std::string& dir, Library& lib, const WriteOptions& options, std::string* error);

// Writes iTunes_Control/iTunes/MediaLibrary.sqlitedb below `dir` for a library
// whose paths are assigned. The last track and the last playlist are
// committed after a checkpoint and left only in the -wal, as on a device
// that changed its library since it last checkpointed.
bool WriteMediaLibrary(const std::string& dir, const Library& lib, Schema schema, uint64_t seed,
                       std::string* error);

// The folder "iTunes Library.itlp" that iPhone OS 3 and 4 keep beside the
// iTunesCDB, with a small SQLite file that no reader of ours opens.
bool WriteItlpFolder(const std::string& dir, std::string* error);

}  // namespace mklib
