// MediaLibrary.sqlitedb as an iOS device keeps it: the item tables with
// their name tables, base locations, lists in the old (blob) or new (row)
// layout, WAL mode with the newest changes only in the -wal. The tables hold
// the columns a reader needs and a few others that devices have, so that a
// reader has to pick its columns by name.
#include "content.h"
#include "library.h"

#include <glib.h>
#include <sqlite3.h>

#include <map>
#include <set>

namespace mklib {

namespace {

// Turns a Library into an SQLite file in two transactions, the second of which stays in the -wal.
// Db owns the connection and a cache of prepared statements; Writer draws the ids first, then
// writes items and lists through Db. Tracks and playlists are known by their index in the Library
// until AssignKeys gives each a pid, so that step comes before the first row. Name, folder and
// kind ids live in maps that last over both transactions, and a name met again reuses its row.
// Failures travel up as false, with the text in *error. WriteMediaLibrary and WriteItlpFolder are
// the entry points.
const char kCommonSchema[] = R"(
CREATE TABLE db_info (db_pid INTEGER PRIMARY KEY, primary_container_pid INTEGER, media_folder_url TEXT,
  audio_language INTEGER, subtitle_language INTEGER, genius_cuid TEXT, bib BLOB, rib BLOB);
CREATE TABLE item (item_pid INTEGER PRIMARY KEY, media_type INTEGER NOT NULL DEFAULT 0, title_order INTEGER,
  title_order_section INTEGER, item_artist_pid INTEGER NOT NULL DEFAULT 0, item_artist_order INTEGER,
  album_pid INTEGER NOT NULL DEFAULT 0, album_order INTEGER, album_artist_pid INTEGER NOT NULL DEFAULT 0,
  composer_pid INTEGER NOT NULL DEFAULT 0, genre_id INTEGER NOT NULL DEFAULT 0, track_number INTEGER NOT NULL DEFAULT 0,
  disc_number INTEGER NOT NULL DEFAULT 0, base_location_id INTEGER NOT NULL DEFAULT 0, exclude_from_shuffle INTEGER,
  keep_local INTEGER, in_my_library INTEGER, date_downloaded INTEGER);
CREATE TABLE item_extra (item_pid INTEGER PRIMARY KEY, title TEXT, sort_title TEXT, disc_count INTEGER,
  track_count INTEGER, total_time_ms REAL, year INTEGER, location TEXT NOT NULL DEFAULT '', file_size INTEGER,
  integrity BLOB, is_audible_audio_book INTEGER, date_modified INTEGER, media_kind INTEGER, content_rating INTEGER,
  content_rating_level INTEGER, is_user_disabled INTEGER, bpm INTEGER, genius_id INTEGER, comment TEXT,
  grouping TEXT, copyright TEXT);
CREATE TABLE item_artist (item_artist_pid INTEGER PRIMARY KEY, item_artist TEXT NOT NULL DEFAULT '',
  sort_item_artist TEXT, series_name TEXT, representative_item_pid INTEGER, keep_local INTEGER);
CREATE TABLE album_artist (album_artist_pid INTEGER PRIMARY KEY, album_artist TEXT NOT NULL DEFAULT '',
  sort_album_artist TEXT, representative_item_pid INTEGER);
CREATE TABLE album (album_pid INTEGER PRIMARY KEY, album TEXT NOT NULL DEFAULT '', sort_album TEXT,
  album_artist_pid INTEGER NOT NULL DEFAULT 0, representative_item_pid INTEGER, grouping_key BLOB,
  user_rating INTEGER, keep_local INTEGER);
CREATE TABLE genre (genre_id INTEGER PRIMARY KEY, genre TEXT NOT NULL DEFAULT '', representative_item_pid INTEGER);
CREATE TABLE composer (composer_pid INTEGER PRIMARY KEY, composer TEXT NOT NULL DEFAULT '', sort_composer TEXT,
  representative_item_pid INTEGER);
CREATE TABLE base_location (base_location_id INTEGER PRIMARY KEY, path TEXT NOT NULL);
CREATE TABLE item_playback (item_pid INTEGER PRIMARY KEY, audio_format INTEGER, bit_rate INTEGER,
  codec_type INTEGER, codec_subtype INTEGER, data_url TEXT, duration INTEGER, eq_preset TEXT,
  relative_volume INTEGER, sample_rate REAL, start_time_ms REAL, stop_time_ms REAL, volume_normalization_energy INTEGER);
CREATE TABLE item_stats (item_pid INTEGER PRIMARY KEY, user_rating INTEGER, needs_restore INTEGER,
  download_identifier TEXT, play_count_user INTEGER, play_count_recent INTEGER, skip_count_user INTEGER,
  date_played INTEGER, date_skipped INTEGER);
CREATE TABLE item_store (item_pid INTEGER PRIMARY KEY, store_item_id INTEGER, store_saga_id INTEGER,
  account_id INTEGER, is_protected INTEGER, is_subscription INTEGER, purchase_history_id INTEGER);
CREATE TABLE container (container_pid INTEGER PRIMARY KEY, distinguished_kind INTEGER NOT NULL DEFAULT 0,
  date_created INTEGER, date_modified INTEGER, name TEXT, name_order INTEGER, parent_pid INTEGER NOT NULL DEFAULT 0,
  media_kinds INTEGER, workout_template_id INTEGER, is_hidden INTEGER NOT NULL DEFAULT 0, description TEXT,
  smart_criteria BLOB, play_order INTEGER, is_reversed INTEGER, album_field_order INTEGER, repeat_mode INTEGER,
  shuffle_items INTEGER, has_been_shuffled INTEGER, filepath TEXT, is_saveable INTEGER, is_src_remote INTEGER,
  is_ignored_syncing INTEGER, container_type INTEGER, is_container_type_active_target INTEGER,
  orig_date_modified INTEGER, store_cloud_id INTEGER, has_cloud_play_order INTEGER, cloud_global_id TEXT,
  cloud_share_url TEXT, cloud_is_public INTEGER, cloud_is_visible INTEGER, cloud_is_subscribed INTEGER);
)";

// Up to user_version 1160150 the kinds of file had their own table, and
// (iOS 5 to 7) an item's kind stood in item itself; up to 1410010 the lists
// kept their members as blobs, beside Apple's virtual table
// item_to_container, which stock SQLite cannot open.
const char kOldSchema[] = R"(
ALTER TABLE item ADD COLUMN location_kind_id INTEGER;
CREATE TABLE location_kind (location_kind_id INTEGER PRIMARY KEY, kind TEXT NOT NULL DEFAULT '');
CREATE TABLE container_items (container_pid INTEGER PRIMARY KEY, item_pid_data BLOB);
PRAGMA writable_schema = ON;
INSERT INTO sqlite_master (type, name, tbl_name, rootpage, sql) VALUES ('table', 'item_to_container',
  'item_to_container', 0, 'CREATE VIRTUAL TABLE item_to_container USING ml_item_to_container(item_pid, container_pid, position)');
PRAGMA writable_schema = OFF;
PRAGMA user_version = 1100040;
)";

// From iOS 8 an item's kind of file stands in item_extra, and stays there
// as a number once the table of kinds is gone.
const char kNewSchema[] = R"(
ALTER TABLE item_extra ADD COLUMN location_kind_id INTEGER;
CREATE TABLE container_item (container_item_pid INTEGER PRIMARY KEY, container_pid INTEGER NOT NULL DEFAULT 0,
  item_pid INTEGER NOT NULL DEFAULT 0, position INTEGER NOT NULL DEFAULT 0, uuid TEXT NOT NULL DEFAULT '',
  position_uuid TEXT NOT NULL DEFAULT '', occurrence_id TEXT NOT NULL DEFAULT '');
CREATE INDEX container_item_container ON container_item (container_pid, position);
PRAGMA user_version = 1620010;
)";

// Seconds from 2001-01-01, the epoch of the database's dates.
constexpr int64_t kCreated = 725846400;  // 2024-01-01

// Holds one connection and one prepared statement per SQL string. Methods return false on failure
// after filling *error, which must not be null.
class Db {
public:
    // The statements go first: sqlite3_close refuses to close a connection that still has
    // unfinalized ones. An entry whose prepare failed is null, which sqlite3_finalize ignores. A
    // transaction still open at this point is rolled back by the close.
    ~Db() {
        for (auto& s : m_stmts) sqlite3_finalize(s.second);
        if (m_db) sqlite3_close(m_db);
    }
    // Must succeed before Exec or Run is used. The automatic checkpoint is switched off as well,
    // since otherwise a commit that makes the -wal long enough would move its pages into the
    // database file. A negative cache_size counts KiB, so -262144 allows 256 MiB.
    bool Open(const std::string& path, std::string* error) {
        // Even a failed open normally hands back a handle, from which Fail reads the message and
        // which the destructor closes. It stays null only when SQLite could not allocate it.
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            return Fail("open", error);
        // The device's connection never checkpoints on its way out; neither
        // does this one, so what was committed last stays in the -wal.
        int set = 0;
        // SQLite writes the setting in force after the call into `set`, so the test proves that
        // the option took hold. Without it, closing the last connection would checkpoint the -wal
        // and delete it.
        if (sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &set) != SQLITE_OK || set != 1)
            return Fail("keep the -wal on close", error);
        // A cache that holds the whole library spares the writer rereading
        // pages it wrote moments before.
        return Exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; PRAGMA cache_size = -262144;", error);
    }
    bool Exec(const char* sql, std::string* error) {
        return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK || Fail(sql, error);
    }
    // Runs one cached statement with the values given, in order.
    struct Value {
        // Tells which of the fields below counts; text and blob share `s`.
        enum Kind { kNull, kInt, kReal, kText, kBlob } kind;
        int64_t i = 0;
        double r = 0;
        std::string s;
    };
    // The cache goes by the address of `sql`, not by its text. Pass string literals or static
    // arrays: a buffer reused for other SQL would find the statement prepared for its earlier
    // content. The same text at two addresses is merely prepared twice.
    bool Run(const char* sql, const std::vector<Value>& values, std::string* error) {
        // A reference into the map: a new key starts as null, and prepare stores the handle
        // straight into the slot where the destructor finds it.
        sqlite3_stmt*& st = m_stmts[sql];
        if (!st && sqlite3_prepare_v2(m_db, sql, -1, &st, nullptr) != SQLITE_OK) return Fail(sql, error);
        // A statement that has been stepped takes no new bindings until it is reset. The result is
        // ignored because it only repeats the error of the previous step. Old bindings survive a
        // reset, so `values` needs one entry for each placeholder.
        sqlite3_reset(st);
        for (size_t k = 0; k < values.size(); ++k) {
            const Value& v = values[k];
            // SQLite numbers parameters from 1, the vector from 0.
            int at = static_cast<int>(k + 1), rc = SQLITE_OK;
            switch (v.kind) {
            case Value::kNull: rc = sqlite3_bind_null(st, at); break;
            case Value::kInt: rc = sqlite3_bind_int64(st, at, v.i); break;
            case Value::kReal: rc = sqlite3_bind_double(st, at, v.r); break;
            // SQLITE_TRANSIENT makes SQLite copy the bytes, as the callers' values are temporaries
            // while the cached statement lives on. The explicit length keeps NUL bytes inside a
            // string, and an empty string is bound as '' and not as NULL.
            case Value::kText: rc = sqlite3_bind_text(st, at, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT); break;
            case Value::kBlob: rc = sqlite3_bind_blob(st, at, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT); break;
            }
            if (rc != SQLITE_OK) return Fail(sql, error);
        }
        // Success means SQLITE_DONE, so this suits INSERT and DELETE; a statement that yields a
        // row would count as failed.
        return sqlite3_step(st) == SQLITE_DONE || Fail(sql, error);
    }

private:
    // Returns false so that callers can write `ok || Fail(...)`. The message belongs to the latest
    // call on the connection, so no other SQLite call may come in between. Cutting `what` to 80
    // characters keeps a whole schema out of the error text.
    bool Fail(const std::string& what, std::string* error) {
        *error = "SQLite: " + what.substr(0, 80) + ": " + (m_db ? sqlite3_errmsg(m_db) : "out of memory");
        return false;
    }
    sqlite3* m_db = nullptr;
    std::map<const char*, sqlite3_stmt*> m_stmts;
};

using V = Db::Value;
V Int(int64_t i) { return V{V::kInt, i, 0, {}}; }
V Real(double r) { return V{V::kReal, 0, r, {}}; }
V Null() { return V{V::kNull, 0, 0, {}}; }
V Str(const std::string& s) { return V{V::kText, 0, 0, s}; }
// An absent text becomes SQL NULL, a present but empty one stays ''.
V Str(const Text& s) { return s ? Str(*s) : Null(); }
V Blob(const std::string& s) { return V{V::kBlob, 0, 0, s}; }

// The library's own bit set of media kinds for libgpod's ITDB_MEDIATYPE_*.
int64_t MediaTypeBits(uint32_t mediatype) {
    const bool video = mediatype & (0x2 | 0x40);  // movie, TV show
    // Order decides when several bits are set. Podcast and iTunes U come first and use the video
    // bits only to pick a variant: 0x4 gives 4, while 0x6 (podcast and movie) gives 256 and not
    // 2048. After them music video wins over TV show, and TV show over movie. A value with none of
    // these bits, such as 0 or 1, ends at 8.
    if (mediatype & 0x4) return video ? 256 : 4;  // podcast
    if (mediatype & (1u << 21)) return video ? 4096 : 32;  // iTunes U
    if (mediatype & 0x20) return 1024;  // music video
    if (mediatype & 0x40) return 512;   // TV show
    if (mediatype & 0x2) return 2048;   // movie
    return 8;                           // song
}

// Fills a new, empty database, once: the schema has plain CREATE TABLE statements, and AssignKeys
// appends to its vectors. The random ids all come from the one m_rng, so adding or moving a draw
// can change the ids drawn after it.
class Writer {
public:
    Writer(Db& db, const Library& lib, Schema schema, uint64_t seed)
        : m_db(db), m_lib(lib), m_schema(schema), m_rng(seed ^ 0x6d6c6962ULL) {}

    // On failure it returns at once without a ROLLBACK; closing the connection drops the open
    // transaction, while what was committed before stays in the files.
    bool Write(std::string* error) {
        const char* layout = m_schema == Schema::Old ? kOldSchema : kNewSchema;
        // The common tables come first because each layout starts with an ALTER TABLE on one of
        // them.
        if (!m_db.Exec(kCommonSchema, error) || !m_db.Exec(layout, error)) return false;
        // Needed before the first insert: db_info takes m_containers[0], and member lists are
        // looked up in m_pids.
        AssignKeys();
        const size_t n = m_lib.tracks.size();
        const size_t lists = m_lib.playlists.size();
        // Everything but the last track and the last playlist, checkpointed
        // into the database file.
        if (!m_db.Exec("BEGIN", error)) return false;
        // The shift drops the lowest bit of the draw and clears the top one, so the id is not
        // negative as an int64_t.
        if (!m_db.Run("INSERT INTO db_info (db_pid, primary_container_pid, audio_language) VALUES (?, ?, 0)",
                      {Int(static_cast<int64_t>(m_rng.Next() >> 1)), Int(m_containers[0])}, error))
            return false;
        // Written as i + 1 < n because n - 1 would wrap around to a huge number for a library
        // without tracks.
        for (size_t i = 0; i + 1 < n; ++i)
            if (!WriteItem(i, error)) return false;
        // The lists written here leave out the last track, whose item row does not exist yet.
        if (!WriteContainer(m_lib.master, 0, true, error)) return false;
        // Playlist p has its id in slot p + 1, since slot 0 belongs to the master list. With three
        // playlists this loop writes slots 1 and 2, and slot 3 waits for the second transaction.
        for (size_t p = 0; p + 1 < lists; ++p)
            if (!WriteContainer(m_lib.playlists[p], p + 1, true, error)) return false;
        // The COMMIT has to come first, as a checkpoint cannot run inside a write transaction.
        // TRUNCATE copies the pages into the database file and cuts the -wal to zero bytes, so
        // that afterwards it holds nothing but the second transaction.
        if (!m_db.Exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", error)) return false;

        // The last changes: a track added to the lists that hold it, and a
        // new playlist. They stay in the -wal.
        if (!m_db.Exec("BEGIN", error)) return false;
        if (n > 0) {
            if (!WriteItem(n - 1, error)) return false;
            if (Holds(m_lib.master, n - 1) && !RewriteMembers(m_lib.master, 0, error)) return false;
            // The last playlist is left out: it has no row yet and is written below with its full
            // member list.
            for (size_t p = 0; p + 1 < lists; ++p)
                if (Holds(m_lib.playlists[p], n - 1) && !RewriteMembers(m_lib.playlists[p], p + 1, error)) return false;
        }
        // Playlist lists - 1 sits in slot `lists`. Its members are complete from the start, as the
        // last track has been written by now.
        if (lists > 0 && !WriteContainer(m_lib.playlists[lists - 1], lists, false, error)) return false;
        // No checkpoint follows. A library with neither tracks nor playlists commits an empty
        // transaction here, which adds nothing to the -wal.
        return m_db.Exec("COMMIT", error);
    }

private:
    void AssignKeys() {
        // The given pids are gathered in a pass of their own, so that a random one cannot take the
        // pid that a later track brings along.
        std::set<int64_t> taken;
        for (const Track& t : m_lib.tracks)
            if (t.pid) taken.insert(*t.pid);
        for (const Track& t : m_lib.tracks) {
            // A given pid of 0 counts as none and is replaced.
            int64_t pid = t.pid ? *t.pid : 0;
            while (pid == 0) {
                // All 64 bits are kept, so a pid may be negative. A draw that is 0 or already
                // taken leaves pid at 0, and the loop draws again.
                pid = static_cast<int64_t>(m_rng.Next());
                if (!taken.insert(pid).second) pid = 0;
            }
            m_pids.push_back(pid);
        }
        // Lists in line order, so that a reader going by container_pid keeps it.
        int64_t base = static_cast<int64_t>(m_rng.Below(uint64_t{1} << 40)) + 1;
        // Runs one step past the playlists to make room for the master list in slot 0. With a base
        // of 5 the ids are 5, 1000008, 2000011 and so on, rising with the index.
        for (size_t k = 0; k <= m_lib.playlists.size(); ++k)
            m_containers.push_back(base + static_cast<int64_t>(k) * 1000003);
    }

    // The id of a name in one of the name tables, inserting it when new; 0 for none.
    bool NameId(const char* insert, std::map<std::string, int64_t>& ids, const Text& name, int64_t* id,
                std::string* error) {
        *id = 0;
        // An absent name gets id 0 and no row; a present but empty one gets a row like other
        // names.
        if (!name) return true;
        // Names match byte for byte, so a difference in case makes a second row. The key is the
        // name alone: albums of the same title by two artists share one album row.
        auto it = ids.find(*name);
        if (it != ids.end()) {
            *id = it->second;
            return true;
        }
        *id = static_cast<int64_t>(m_rng.Next() >> 1) | 1;
        // The shift and the `| 1` make the new id positive and odd, so it cannot be mistaken for
        // 0, which stands for no name.
        ids.emplace(*name, *id);
        return m_db.Run(insert, {Int(*id), Str(*name)}, error);
    }

    // Base location and file name of a track's path; id 0 for none.
    bool Location(const Track& t, int64_t* baseId, std::string* file, std::string* error) {
        *baseId = 0;
        file->clear();
        // Id 0 is what WriteItem later takes as the sign of an item without a local file.
        if (!t.ipod_path || t.ipod_path->empty()) return true;
        const std::string& p = *t.ipod_path;
        // Relies on CheckWritable, which for this format refuses a path that does not start with a
        // colon, has no second one or ends in one. Take ":Podcasts:12.mp3": the last colon is at
        // 9, so the base is the 8 characters from 1, "Podcasts", and the file name is "12.mp3". In
        // a deeper folder the inner colons become slashes, so ":A:B:x.mp3" gives base "A/B".
        size_t last = p.rfind(':');
        std::string base = p.substr(1, last - 1);
        for (char& c : base)
            if (c == ':') c = '/';
        *file = p.substr(last + 1);
        // Each folder gets its base_location row once; later tracks in it take the id from the
        // map.
        auto it = m_bases.find(base);
        if (it != m_bases.end()) {
            *baseId = it->second;
            return true;
        }
        int64_t id;
        if (base == "Purchases") {
            id = 300;
        } else if (base == "Podcasts") {
            id = 400;
        } else if (base.size() == 23 && base.compare(0, 21, "iTunes_Control/Music/F") == 0 &&
                   g_ascii_isdigit(base[21]) && g_ascii_isdigit(base[22])) {
            id = 3840 + (base[21] - '0') * 10 + (base[22] - '0');
        } else {
            // The new base is not in the map yet, so the size counts the folders before it: with
            // only "Purchases" known, the next folder that reaches this branch gets 1001.
            id = 1000 + static_cast<int64_t>(m_bases.size());
        }
        m_bases.emplace(base, id);
        *baseId = id;
        return m_db.Run("INSERT INTO base_location (base_location_id, path) VALUES (?, ?)", {Int(id), Str(base)}, error);
    }

    // Gathers the ids of names, folder and kind first, because the item row stores them, then adds
    // one row to each per-item table under the same pid. The index `i` also sets the title order
    // and the dates, so these follow the order of the library.
    bool WriteItem(size_t i, std::string* error) {
        const Track& t = m_lib.tracks[i];
        const int64_t pid = m_pids[i];
        // NameId and Location set their outputs to 0 before anything else, and the chain below
        // returns at the first failure, so none of these is read unset. kindId stays 0 for a track
        // without filetype.
        int64_t artist, albumArtist, album, genre, composer, baseId, kindId = 0;
        std::string file;
        // The album artist falls back to the track's artist, but gets its id from a map and table
        // of its own, so the two ids differ even for equal names.
        if (!NameId("INSERT INTO item_artist (item_artist_pid, item_artist) VALUES (?, ?)", m_artists, t.artist,
                    &artist, error) ||
            !NameId("INSERT INTO album_artist (album_artist_pid, album_artist) VALUES (?, ?)", m_albumArtists,
                    t.albumartist ? t.albumartist : t.artist, &albumArtist, error) ||
            !NameId("INSERT INTO album (album_pid, album) VALUES (?, ?)", m_albums, t.album, &album, error) ||
            !NameId("INSERT INTO genre (genre_id, genre) VALUES (?, ?)", m_genres, t.genre, &genre, error) ||
            !NameId("INSERT INTO composer (composer_pid, composer) VALUES (?, ?)", m_composers, t.composer,
                    &composer, error) ||
            !Location(t, &baseId, &file, error))
            return false;
        if (t.filetype) {
            // The kind's number stays in newer databases after its table is gone.
            auto it = m_kinds.find(*t.filetype);
            // Kinds are numbered from 1 in the order they first appear: filetypes A, B, A give 1,
            // 2, 1.
            if (it == m_kinds.end()) {
                kindId = static_cast<int64_t>(m_kinds.size()) + 1;
                m_kinds.emplace(*t.filetype, kindId);
                // The new layout has no location_kind table, so this insert would fail there.
                if (m_schema == Schema::Old &&
                    !m_db.Run("INSERT INTO location_kind (location_kind_id, kind) VALUES (?, ?)",
                              {Int(kindId), Str(*t.filetype)}, error))
                    return false;
            } else {
                kindId = it->second;
            }
        }
        // Without a base location the item counts as not on the device: keep_local 0, file size 0
        // and no download date.
        const bool cloud = baseId == 0;
        // The kind's number goes where the layout keeps it (kOldSchema).
        const bool kindInItem = m_schema == Schema::Old;
// The column and value parts stop before their closing parenthesis, so that each statement can end
// there or take location_kind_id as one more column. Columns, placeholders and the vectors below
// must keep the same order; constants such as the 0 for exclude_from_shuffle have no entry in the
// vectors.
#define TS_ITEM                                                                                            \
    "INSERT INTO item (item_pid, media_type, title_order, item_artist_pid, album_pid, album_artist_pid, " \
    "composer_pid, genre_id, track_number, disc_number, base_location_id, exclude_from_shuffle, keep_local, " \
    "in_my_library, date_downloaded"
#define TS_ITEM_VALUES "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, 1, ?"
#define TS_EXTRA                                                                                             \
    "INSERT INTO item_extra (item_pid, title, sort_title, disc_count, track_count, total_time_ms, year, "   \
    "location, file_size, date_modified, media_kind, comment, grouping, is_user_disabled"
#define TS_EXTRA_VALUES "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0"
        // Static arrays keep one address over all calls, which is what the statement cache in
        // Db::Run goes by.
        static const char kItem[] = TS_ITEM ") " TS_ITEM_VALUES ")";
        static const char kItemWithKind[] = TS_ITEM ", location_kind_id) " TS_ITEM_VALUES ", ?)";
        static const char kExtra[] = TS_EXTRA ") " TS_EXTRA_VALUES ")";
        static const char kExtraWithKind[] = TS_EXTRA ", location_kind_id) " TS_EXTRA_VALUES ", ?)";
#undef TS_ITEM
#undef TS_ITEM_VALUES
#undef TS_EXTRA
#undef TS_EXTRA_VALUES
        // Title orders are 64 apart: the third track, i = 2, gets 128. Download dates are one
        // second apart, counted from kCreated.
        std::vector<V> item = {Int(pid),
                               Int(MediaTypeBits(t.mediatype)),
                               Int(static_cast<int64_t>(i) * 64),
                               Int(artist),
                               Int(album),
                               Int(albumArtist),
                               Int(composer),
                               Int(genre),
                               Int(t.track_nr),
                               Int(t.cd_nr),
                               Int(baseId),
                               Int(cloud ? 0 : 1),
                               cloud ? Null() : Int(kCreated + static_cast<int64_t>(i))};
        // The title also serves as sort title. A year of 0 becomes NULL, while the location of an
        // item without a file is '', since that column refuses NULL.
        std::vector<V> extra = {Int(pid),
                                Str(t.title),
                                Str(t.title),
                                Int(t.cds),
                                Int(t.tracks),
                                Real(t.tracklen),
                                t.year ? Int(t.year) : Null(),
                                Str(file),
                                Int(cloud ? 0 : t.size),
                                Int(kCreated + static_cast<int64_t>(i)),
                                Int(t.mediatype),
                                Str(t.comment),
                                Str(t.grouping)};
        (kindInItem ? item : extra).push_back(Int(kindId));
        // The kind was appended last to one of the two vectors, so that table must use the
        // statement with the extra column and the other the plain one. A rating of 0 is stored as
        // NULL. The item_store row, and the random number drawn for it, exist for purchases alone.
        return m_db.Run(kindInItem ? kItemWithKind : kItem, item, error) &&
               m_db.Run(kindInItem ? kExtra : kExtraWithKind, extra, error) &&
               m_db.Run("INSERT INTO item_playback (item_pid, bit_rate, sample_rate, duration) VALUES (?, ?, 44100, ?)",
                        {Int(pid), Int(t.bitrate), Int(t.tracklen)}, error) &&
               m_db.Run("INSERT INTO item_stats (item_pid, user_rating, play_count_user) VALUES (?, ?, 0)",
                        {Int(pid), t.app_rating ? Int(t.app_rating) : Null()}, error) &&
               (t.origin != Origin::Purchase ||
                m_db.Run("INSERT INTO item_store (item_pid, store_item_id, is_protected, is_subscription) "
                         "VALUES (?, ?, 0, 0)",
                         {Int(pid), Int(static_cast<int64_t>(m_rng.Below(2000000000)) + 1)}, error));
    }

    // Members are indexes into the library's tracks, not pids.
    static bool Holds(const Playlist& p, size_t track) {
        for (size_t m : p.members)
            if (m == track) return true;
        return false;
    }

    // The members written, without the last track while it is not written yet.
    std::vector<int64_t> Members(const Playlist& p, bool withoutLast) const {
        // Order and repeats are kept. With three tracks and members 2, 0, 2 the full result has
        // three pids; without the last track, index 2, only the pid of track 0 is left.
        std::vector<int64_t> out;
        out.reserve(p.members.size());
        for (size_t m : p.members)
            if (!withoutLast || m + 1 != m_lib.tracks.size()) out.push_back(m_pids[m]);
        return out;
    }

    // Eight bytes for each pid, lowest byte first, whatever the host's byte order: 258, or 0x102,
    // becomes 02 01 and six zero bytes. The cast to unsigned makes a negative pid shift in zeros.
    static std::string PidBlob(const std::vector<int64_t>& pids) {
        std::string b(pids.size() * 8, '\0');
        for (size_t k = 0; k < pids.size(); ++k)
            for (int byte = 0; byte < 8; ++byte)
                b[k * 8 + static_cast<size_t>(byte)] = static_cast<char>((static_cast<uint64_t>(pids[k]) >> (8 * byte)) & 0xff);
        return b;
    }

    // The old layout replaces the whole blob of a list in one row, and an empty list still gets a
    // row with an empty blob. The new layout adds one row per member and nothing for an empty
    // list.
    bool InsertMembers(int64_t container, const std::vector<int64_t>& pids, std::string* error) {
        if (m_schema == Schema::Old)
            return m_db.Run("INSERT OR REPLACE INTO container_items (container_pid, item_pid_data) VALUES (?, ?)",
                            {Int(container), Blob(PidBlob(pids))}, error);
        // Positions count from 0 without gaps. container_item_pid is not given, so SQLite picks
        // it.
        for (size_t k = 0; k < pids.size(); ++k)
            if (!m_db.Run("INSERT INTO container_item (container_pid, item_pid, position, uuid) VALUES (?, ?, ?, ?)",
                          {Int(container), Int(pids[k]), Int(static_cast<int64_t>(k)),
                           Str(std::to_string(m_rng.Next()))},
                          error))
                return false;
        return true;
    }

    // `index` 0 is the library's own list, k the k-th playlist.
    bool WriteContainer(const Playlist& p, size_t index, bool withoutLast, std::string* error) {
        const int64_t pid = m_containers[index];
        const bool own = index == 0;
        // A list marked both podcast and purchased gets 11, as podcast is tested first.
        const int64_t kind = p.podcast ? 11 : p.purchased ? 20 : 0;
        // The container row goes in before its members. The library's own list is hidden whatever
        // its flag says.
        return m_db.Run("INSERT INTO container (container_pid, distinguished_kind, date_created, date_modified, name, "
                        "parent_pid, is_hidden, media_kinds, is_saveable, smart_criteria) "
                        "VALUES (?, ?, ?, ?, ?, 0, ?, 1, 1, NULL)",
                        {Int(pid), Int(kind), Int(kCreated), Int(kCreated), Str(p.name), Int(own || p.hidden ? 1 : 0)},
                        error) &&
               InsertMembers(pid, Members(p, withoutLast), error);
    }

    bool RewriteMembers(const Playlist& p, size_t index, std::string* error) {
        const int64_t pid = m_containers[index];
        // Rows of the new layout have to be deleted first, or the old members would stand beside
        // the new ones. The old layout needs no delete, as its insert replaces the blob.
        if (m_schema == Schema::New &&
            !m_db.Run("DELETE FROM container_item WHERE container_pid = ?", {Int(pid)}, error))
            return false;
        // The whole list is written again because the last track may stand anywhere in it: for
        // members a, last, b the first version had b at position 1, and now it moves to 2.
        return InsertMembers(pid, Members(p, false), error);
    }

    // Both references belong to the caller and must outlive the Writer.
    Db& m_db;
    const Library& m_lib;
    Schema m_schema;
    Rng m_rng;
    std::vector<int64_t> m_pids;        // per track
    std::vector<int64_t> m_containers;  // the library's own list, then the playlists
    std::map<std::string, int64_t> m_artists, m_albumArtists, m_albums, m_genres, m_composers, m_bases, m_kinds;
};

}  // namespace

// Adds to the folder but does not clear it: if a database with these tables is already there, the
// CREATE statements fail and the call returns false.
bool WriteMediaLibrary(const std::string& dir, const Library& lib, Schema schema, uint64_t seed,
                       std::string* error) {
    const std::string folder = dir + "/iTunes_Control/iTunes";
    // An existing folder counts as success.
    if (g_mkdir_with_parents(folder.c_str(), 0755) != 0) {
        *error = "cannot create " + folder;
        return false;
    }
    Db db;
    // The Writer is made only after a successful open. The connection closes when `db` leaves
    // scope, with the last transaction still in the -wal.
    return db.Open(folder + "/MediaLibrary.sqlitedb", error) && Writer(db, lib, schema, seed).Write(error);
}

// Writes a small database with one version row; WriteLibrary calls it for the iTunesCDB format,
// after the compressed file is in place.
bool WriteItlpFolder(const std::string& dir, std::string* error) {
    const std::string folder = dir + "/iTunes_Control/iTunes/iTunes Library.itlp";
    if (g_mkdir_with_parents(folder.c_str(), 0755) != 0) {
        *error = "cannot create " + folder;
        return false;
    }
    Db db;
    // With no BEGIN each statement commits by itself, so the checkpoint can follow directly and
    // moves the table and its row into the database file.
    return db.Open(folder + "/Library.itdb", error) &&
           db.Exec("CREATE TABLE version_info (id INTEGER PRIMARY KEY, major INTEGER, minor INTEGER);"
                   "INSERT INTO version_info VALUES (1, 3, 0); PRAGMA wal_checkpoint(TRUNCATE);",
                   error);
}

}  // namespace mklib
