// A device's music library as plain values: the tracks and playlists that
// every reader produces, whatever the database it read. Everything here is a
// value (no pointers into a database), so a reader may run elsewhere and
// hand its records over; BuildItdb then makes the one in-memory database
// that the panes, the file list, sorting and the copy work on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct _Itdb_iTunesDB;
typedef struct _Itdb_iTunesDB Itdb_iTunesDB;

// A text of the records: the offset of a NUL-terminated UTF-8 string in
// LibraryRecords::text, or kNoText for an absent one. Absent and empty are
// different things (a track without title gets no row; one with an empty
// title does). Texts live in one buffer so that 40,000 tracks cost a few
// allocations, not hundreds of thousands, and the records stay plain values.
using TextRef = uint32_t;
constexpr TextRef kNoText = 0xffffffffu;

// A track's fields, under libgpod's names (Itdb_Track): the one list that
// every copy of a track field by field goes by (records to and from
// libgpod, the reader's handover, the tools that write databases). X(name)
// for each; texts are strings in libgpod and TextRef here, numbers have the
// same type on both sides.
#define TRACK_TEXT_FIELDS(X) \
    X(title) X(artist) X(album) X(albumartist) X(genre) X(filetype) X(comment) X(composer) X(grouping) X(ipod_path)
#define TRACK_NUMBER_FIELDS(X)                                                                                    \
    X(id) X(size) X(bitrate) X(app_rating) X(year) X(track_nr) X(tracks) X(cd_nr) X(cds) X(tracklen) X(mediatype) \
    X(compilation)

// One track, with the fields the program reads (TRACK_TEXT_FIELDS,
// TRACK_NUMBER_FIELDS and the database's key).
struct TrackRecord {
    TextRef title = kNoText, artist = kNoText, album = kNoText, genre = kNoText, filetype = kNoText, comment = kNoText,
            composer = kNoText, grouping = kNoText;
    TextRef albumartist = kNoText;  // the album's artist, when it has one of its own
    // Where the file lies on the device, ":"-separated (":iTunes_Control:Music:F00:ABCD.mp3").
    TextRef ipod_path = kNoText;
    uint32_t id = 0;
    uint32_t size = 0;  // bytes; saturated when the file is larger
    int32_t bitrate = 0;
    uint8_t app_rating = 0;  // stars x 20
    int32_t year = 0;
    int32_t track_nr = 0, tracks = 0;
    int32_t cd_nr = 0, cds = 0;
    int32_t tracklen = 0;    // milliseconds
    uint32_t mediatype = 0;  // ITDB_MEDIATYPE_* bits
    uint8_t compilation = 0;  // non-zero: the album is a compilation
    uint64_t dbid = 0;       // the database's own key for the track, 0 when it has none
};

enum class PlaylistKind : uint8_t {
    Master,    // every track of the library, in the library's order
    Podcasts,  // the podcast list
    Normal,
};

struct PlaylistRecord {
    TextRef name = kNoText;
    PlaylistKind kind = PlaylistKind::Normal;
    std::vector<uint32_t> members;  // indices into LibraryRecords::tracks, in order; repeats allowed
};

struct LibraryRecords {
    std::string text;  // every text of the records, each followed by a NUL
    std::vector<TrackRecord> tracks;
    std::vector<PlaylistRecord> playlists;  // in database order, the master playlist first
    // Items of the library that have no file on the device (stored only in
    // the cloud): they cannot be copied, so they are no tracks.
    uint32_t cloud_only = 0;

    // Stores `size` bytes from `data` as one text (an embedded NUL ends it
    // early); kNoText for null data, or when the buffer would pass 4 GB.
    TextRef AddText(const char* data, size_t size);
    TextRef AddText(const std::string& s) { return AddText(s.data(), s.size()); }
    // The text, or null for kNoText.
    const char* Text(TextRef ref) const { return ref == kNoText ? nullptr : text.data() + ref; }
};

// A database made with libgpod's own constructors from the records, or null
// when libgpod cannot make one. Members that name no track are left out.
// The caller frees it with itdb_free. `idle` runs every few thousand tracks
// and between playlists (a window lets its events run there: the database
// is nobody's but the caller's until this returns).
Itdb_iTunesDB* BuildItdb(const LibraryRecords& records, const std::function<void()>& idle = nullptr);

// BuildItdb in steps, for records that come in pieces: the tracks so far,
// as often as more come, then the database once all are in. Tracks made
// and never handed over are freed with the builder.
class ItdbBuilder {
public:
    ItdbBuilder() = default;
    ItdbBuilder(const ItdbBuilder&) = delete;
    ItdbBuilder& operator=(const ItdbBuilder&) = delete;
    ~ItdbBuilder();
    // Makes the tracks of `records` not made yet; false when one cannot be.
    bool AddTracks(const LibraryRecords& records, const std::function<void()>& idle = nullptr);
    // The database of all of `records`, whose first tracks were added
    // before (their numbers taken from `records` now); null on failure.
    Itdb_iTunesDB* Finish(const LibraryRecords& records, const std::function<void()>& idle = nullptr);
    // The database Finish will hand back (null before the first tracks),
    // and the tracks made so far, in order.
    Itdb_iTunesDB* Database() const { return m_itdb; }
    const std::vector<struct _Itdb_Track*>& Tracks() const { return m_tracks; }

private:
    Itdb_iTunesDB* m_itdb = nullptr;          // holds the tracks, last first
    std::vector<struct _Itdb_Track*> m_tracks;  // in order
    bool m_failed = false;
};

// Tracks per piece that a reader hands on while it reads: some 600 KB of
// answer, which a pipe takes at once.
constexpr size_t kPieceTracks = 4096;

// The records of a database that libgpod parsed. `piece`, when given, sees
// the records after every kPieceTracks tracks, before the playlists.
LibraryRecords RecordsFromItdb(Itdb_iTunesDB* itdb,
                               const std::function<void(const LibraryRecords&)>& piece = nullptr);
