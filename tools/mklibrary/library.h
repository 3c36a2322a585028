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

struct Track {
    Text title, artist, album, genre, filetype, comment, composer, grouping;
    uint32_t size = 0;
    int32_t bitrate = 0;
    uint32_t id = 0;
    uint8_t appRating = 0;
    uint32_t mediatype = 1;  // audio
    int32_t tracklen = 0;    // milliseconds
    int32_t year = 0;
    int32_t trackNr = 0;
    // ipod_path as stored in the database (":"-separated). When `autoPath` is
    // set the writer assigns iTunes_Control:Music:Fnn:XXXX.<ext>.
    bool autoPath = true;
    std::string ext = "mp3";
    Text ipodPath;
    FileMode file = FileMode::Same;
    int64_t fileBytes = 0;
};

struct Playlist {
    Text name;
    std::vector<size_t> members;  // indexes into Library::tracks
    bool podcast = false;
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

// The built-in demo library (about 40 tracks).
Library DemoLibrary(uint64_t seed);

struct GenerateOptions {
    size_t tracks = 100;
    size_t artists = 0;  // 0: derived from tracks
    size_t albums = 0;   // 0: derived from tracks
    size_t playlists = 3;
    uint64_t seed = 1;
    uint32_t minSize = 1024;
    uint32_t maxSize = 4096;
};
Library GeneratedLibrary(const GenerateOptions& options);

struct WriteOptions {
    uint64_t seed = 1;
    bool media = true;        // write the media files
    bool artworkDb = false;   // iTunes_Control/Artwork/ArtworkDB
    bool extraDbNames = false;
};
// Writes the device folder below `dir`. On failure returns false with a message.
bool WriteLibrary(const std::string& dir, Library& lib, const WriteOptions& options, std::string* error);

}  // namespace mklib
