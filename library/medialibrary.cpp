// MediaLibrary.sqlitedb: an SQLite database in WAL mode whose schema changed
// over the years. The reader asks the database which of the tables and
// columns it knows are there and reads those with plain SELECTs; a missing
// optional table or column leaves its fields empty. SQL text is made only
// from the fixed names below, never from anything read.
#include "library/medialibrary.h"

#include "library/flat_table.h"

#include <glib.h>
#include <gpod/itdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

namespace medialibrary {

uint32_t MediaTypeFromBits(int64_t bits) {
    const uint64_t b = static_cast<uint64_t>(bits);
    if (bits <= 0) return ITDB_MEDIATYPE_AUDIO;
    if (b & 260) return (b & 256) ? ITDB_MEDIATYPE_VIDEO_PODCAST : ITDB_MEDIATYPE_PODCAST;
    if (b & 4128) return ITDB_MEDIATYPE_ITUNES_U;
    if (b & 1024) return ITDB_MEDIATYPE_MUSICVIDEO;
    if ((b & ~uint64_t{0xFF00}) == 0) return ITDB_MEDIATYPE_MOVIE;
    return ITDB_MEDIATYPE_AUDIO;
}

std::optional<std::string> FileTypeFromName(const std::string& name) {
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    if (dot == std::string::npos || dot + 1 == name.size() || (slash != std::string::npos && slash > dot))
        return std::nullopt;
    std::string ext = name.substr(dot + 1), lower = ext, upper = ext;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    static const std::map<std::string, const char*> kKinds = {
        {"mp3", "MPEG audio file"},      {"m4a", "AAC audio file"},    {"m4p", "Protected AAC audio file"},
        {"m4b", "AAC audiobook file"},   {"m4v", "MPEG-4 video file"}, {"mp4", "MPEG-4 video file"},
        {"mov", "QuickTime movie file"}, {"wav", "WAV audio file"},    {"aif", "AIFF audio file"},
        {"aiff", "AIFF audio file"},
    };
    auto it = kKinds.find(lower);
    return it != kKinds.end() ? std::string(it->second) : upper + " file";
}

std::string IpodPath(const std::string& basePath, const std::string& fileName) {
    std::string path = ":" + basePath + ":" + fileName;
    for (size_t i = 1; i < basePath.size() + 1; ++i)
        if (path[i] == '/') path[i] = ':';
    return path;
}

}  // namespace medialibrary

namespace {

using medialibrary::FileTypeFromName;
using medialibrary::IpodPath;
using medialibrary::MediaTypeFromBits;

// A failed SQLite call, told the way a user can act on it.
std::string Reason(int rc, sqlite3* db) {
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    switch (rc & 0xff) {
    case SQLITE_NOTADB: return std::string("not an SQLite database (") + message + ")";
    case SQLITE_CORRUPT: return std::string("the database is damaged (") + message + ")";
    default: return std::string("SQLite cannot read it (") + message + ")";
    }
}

class Statement {
public:
    ~Statement() { sqlite3_finalize(m_stmt); }
    bool Prepare(sqlite3* db, const std::string& sql, std::string* why) {
        int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &m_stmt, nullptr);
        if (rc != SQLITE_OK) *why = Reason(rc, db);
        return rc == SQLITE_OK;
    }
    sqlite3_stmt* get() const { return m_stmt; }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

// Steps a statement: true with *row set while rows come, true with *row
// clear at the end, false with the reason on an error.
bool Step(sqlite3* db, const Statement& st, bool* row, std::string* why) {
    int rc = sqlite3_step(st.get());
    *row = rc == SQLITE_ROW;
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return true;
    *why = Reason(rc, db);
    return false;
}

// A text column made safe, into a string the caller keeps: cut at an
// embedded NUL (the tracks hold C strings) and turned into valid UTF-8, bad
// bytes becoming U+FFFD. False for NULL.
bool SafeTextInto(sqlite3_stmt* st, int col, std::string* out) {
    if (sqlite3_column_type(st, col) == SQLITE_NULL) return false;
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    if (!p) {
        out->clear();
        return true;
    }
    size_t n = static_cast<size_t>(sqlite3_column_bytes(st, col));
    if (const void* nul = std::memchr(p, '\0', n)) n = static_cast<size_t>(static_cast<const char*>(nul) - p);
    if (g_utf8_validate(p, static_cast<gssize>(n), nullptr)) {
        out->assign(p, n);
        return true;
    }
    gchar* valid = g_utf8_make_valid(p, static_cast<gssize>(n));
    out->assign(valid);
    g_free(valid);
    return true;
}

// The same as a value; nullopt for NULL.
std::optional<std::string> SafeTextAt(sqlite3_stmt* st, int col) {
    std::string out;
    if (!SafeTextInto(st, col, &out)) return std::nullopt;
    return out;
}

// The same, stored in the records: kNoText for NULL. Valid text, the usual
// case, goes straight from SQLite's buffer into the records.
TextRef AddTextAt(LibraryRecords& records, sqlite3_stmt* st, int col) {
    if (sqlite3_column_type(st, col) == SQLITE_NULL) return kNoText;
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    const size_t n = p ? static_cast<size_t>(sqlite3_column_bytes(st, col)) : 0;
    if (p && g_utf8_validate(p, static_cast<gssize>(n), nullptr)) return records.AddText(p, n);
    std::optional<std::string> safe = SafeTextAt(st, col);
    return records.AddText(safe ? *safe : std::string());
}

// A number column as a 64-bit integer; NULL, NaN and what is not a number
// give 0, reals beyond the range the nearest end.
int64_t IntAt(sqlite3_stmt* st, int col) {
    // One call into SQLite for the column rather than one for its type and
    // one for its value: a read of 40,000 items makes a million of them.
    // (The connection has no mutex, so the column's value needs none.)
    sqlite3_value* v = sqlite3_column_value(st, col);
    switch (sqlite3_value_type(v)) {
    case SQLITE_NULL: return 0;
    case SQLITE_FLOAT: {
        double d = sqlite3_value_double(v);
        if (std::isnan(d)) return 0;
        if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
        if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
        return static_cast<int64_t>(d);
    }
    default: return sqlite3_value_int64(v);
    }
}

template <typename T>
T Clamp(int64_t v, int64_t lo = 0, int64_t hi = std::numeric_limits<T>::max()) {
    return static_cast<T>(v < lo ? lo : v > hi ? hi : v);
}

// The tables and columns this reader knows, as far as the database has them.
class Schema {
public:
    bool Load(sqlite3* db, std::string* why) {
        static const char* const kKnown[] = {
            "item",          "item_extra", "item_artist",   "album",   "genre",     "composer",        "base_location",
            "item_playback", "item_stats", "location_kind", "db_info", "container", "container_items", "container_item",
            "album_artist",
        };
        Statement tables;
        if (!tables.Prepare(db, "SELECT name FROM sqlite_master WHERE type = 'table'", why)) return false;
        std::set<std::string> present;
        for (bool row = true;;) {
            if (!Step(db, tables, &row, why)) return false;
            if (!row) break;
            if (auto name = SafeTextAt(tables.get(), 0)) present.insert(*name);
        }
        // table_info of each known table, the name bound as a value; Apple's
        // virtual tables (item_to_container) are never among them, since
        // stock SQLite cannot open them.
        // A table whose one key column is the row id (INTEGER PRIMARY KEY)
        // has no index of origin "pk"; any other key, WITHOUT ROWID tables'
        // included, has one.
        Statement info, indexes;
        if (!info.Prepare(db, "SELECT name, pk FROM pragma_table_info(?1)", why) ||
            !indexes.Prepare(db, "SELECT count(*) FROM pragma_index_list(?1) WHERE origin = 'pk'", why))
            return false;
        for (const char* table : kKnown) {
            if (!present.count(table)) continue;
            std::set<std::string>& cols = m_columns[table];
            std::vector<std::string> keys;
            for (Statement* st : {&info, &indexes}) {
                sqlite3_reset(st->get());
                if (sqlite3_bind_text(st->get(), 1, table, -1, SQLITE_STATIC) != SQLITE_OK) {
                    *why = Reason(sqlite3_errcode(db), db);
                    return false;
                }
            }
            for (bool row = true;;) {
                if (!Step(db, info, &row, why)) return false;
                if (!row) break;
                auto name = SafeTextAt(info.get(), 0);
                if (!name) continue;
                cols.insert(*name);
                if (IntAt(info.get(), 1) > 0) keys.push_back(*name);
            }
            bool row = false;
            if (!Step(db, indexes, &row, why)) return false;
            if (row && IntAt(indexes.get(), 0) == 0 && keys.size() == 1) m_rowId[table] = keys[0];
        }
        return true;
    }
    // Whether `column` is the table's row id: its values are then whole
    // numbers, each once, and the table's own order is theirs.
    bool IsRowId(const char* table, const char* column) const {
        auto it = m_rowId.find(table);
        return it != m_rowId.end() && it->second == column;
    }
    bool HasTable(const char* table) const { return m_columns.count(table) != 0; }
    bool Has(const char* table, const char* column) const {
        auto it = m_columns.find(table);
        return it != m_columns.end() && it->second.count(column);
    }
    // "table.column" when the database has it, else NULL.
    std::string Column(const char* table, const char* column) const {
        return Has(table, column) ? std::string(table) + "." + column : std::string("NULL");
    }

private:
    std::map<std::string, std::set<std::string>> m_columns;
    std::map<std::string, std::string> m_rowId;
};

// Removes the -wal and -shm files that SQLite creates beside the database
// when it opens it, and only those: a -wal copied from the device belongs to
// the snapshot, which removes it itself.
class SidecarGuard {
public:
    explicit SidecarGuard(const std::string& path) {
        for (const char* suffix : {"-wal", "-shm"}) {
            std::string file = path + suffix;
            if (access(file.c_str(), F_OK) != 0) m_created.push_back(file);
        }
    }
    ~SidecarGuard() {
        for (const std::string& file : m_created) unlink(file.c_str());
    }

private:
    std::vector<std::string> m_created;
};

class Connection {
public:
    ~Connection() {
        if (m_db) sqlite3_close(m_db);
    }
    // Read-only, so that SQLite never writes the database or checkpoints the
    // -wal into it. It still applies the -wal: SQLite reads a WAL database
    // read-only when it can open (or create) the -wal and -shm beside it,
    // which it can in the snapshot folder; it creates a missing -shm (and an
    // empty -wal) there, and rebuilds a -shm copied from the device, since
    // no other connection has it open. (An "immutable" open would skip the
    // -wal and lose the newest changes.)
    bool Open(const std::string& path, std::string* why) {
        int rc = sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            *why = "cannot open it (" + std::string(m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc)) + ")";
            return false;
        }
        // The file comes from outside: no view or trigger of its schema may
        // call functions with side effects.
        rc = sqlite3_db_config(m_db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        if (rc != SQLITE_OK) {
            *why = Reason(rc, m_db);
            return false;
        }
        // Sorts and temporary tables stay in memory: the reader process may
        // write only below the snapshot (guarded.h), and SQLite would put
        // them in /var/tmp or /tmp.
        char* error = nullptr;
        rc = sqlite3_exec(m_db, "PRAGMA query_only = 1; PRAGMA temp_store = MEMORY", nullptr, nullptr, &error);
        if (rc != SQLITE_OK) *why = Reason(rc, m_db);
        sqlite3_free(error);
        return rc == SQLITE_OK;
    }
    sqlite3* get() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

struct Container {
    int64_t pid = 0;
    TextRef name = kNoText;
    int64_t kind = 0;
    bool hidden = false;
};

class Reader {
public:
    Reader(sqlite3* db, const Schema& schema, const std::function<void(const LibraryRecords&)>& piece)
        : m_db(db), m_s(schema), m_piece(piece) {}

    bool Read(LibraryRecords* out, std::string* why) {
        for (const char* table : {"item", "item_extra"}) {
            if (!m_s.HasTable(table)) {
                *why = std::string("it has no table ") + table;
                return false;
            }
            if (!m_s.Has(table, "item_pid")) {
                *why = std::string("its table ") + table + " has no column item_pid";
                return false;
            }
        }
        return ReadItems(why) && ReadContainers(why) && Assemble(out);
    }

private:
    // The names an item refers to by key (artists, albums, genres,
    // composers, kinds of file) are few: each table is read once, each name
    // stored once in the records and shared by its tracks.
    struct Names {
        FlatTable<uint64_t, TextRef, MixHash> byKey;
        TextRef Find(int64_t key) const {
            const TextRef* found = byKey.find(static_cast<uint64_t>(key));
            return found ? *found : kNoText;
        }
    };

    bool ReadNames(const char* table, const char* key, const char* value, Names* names, std::string* why) {
        if (!m_s.Has(table, key) || !m_s.Has(table, value)) return true;
        Statement st;
        if (!st.Prepare(m_db, std::string("SELECT ") + key + ", " + value + " FROM " + table, why)) return false;
        for (bool row = true;;) {
            if (!Step(m_db, st, &row, why)) return false;
            if (!row) break;
            if (sqlite3_column_type(st.get(), 0) == SQLITE_NULL) continue;
            const int64_t k = IntAt(st.get(), 0);
            if (!names->byKey.find(static_cast<uint64_t>(k)))
                names->byKey.insert(static_cast<uint64_t>(k), AddTextAt(m_r, st.get(), 1));
        }
        return true;
    }

    // Folders of the files by key, kept as the start of each track's path.
    bool ReadBaseLocations(std::string* why) {
        if (!m_s.Has("base_location", "base_location_id") || !m_s.Has("base_location", "path")) return true;
        Statement st;
        if (!st.Prepare(m_db, "SELECT base_location_id, path FROM base_location", why)) return false;
        for (bool row = true;;) {
            if (!Step(m_db, st, &row, why)) return false;
            if (!row) break;
            std::optional<std::string> path = SafeTextAt(st.get(), 1);
            if (sqlite3_column_type(st.get(), 0) != SQLITE_NULL && path)
                m_bases.emplace(IntAt(st.get(), 0), IpodPath(*path, std::string()));
        }
        return true;
    }

    // The fields of a track in the item tables, in the order of the Field
    // numbers below.
    struct FieldSource {
        const char* table;
        const char* column;
    };
    static constexpr FieldSource kFields[] = {
        {"item", "item_pid"},           {"item_extra", "title"},         {"item", "item_artist_pid"},
        {"item", "album_pid"},          {"item", "genre_id"},            {"item", "composer_pid"},
        {"item_extra", "comment"},      {"item_extra", "grouping"},      {"item_extra", "year"},
        {"item", "track_number"},       {"item_extra", "track_count"},   {"item", "disc_number"},
        {"item_extra", "disc_count"},   {"item_extra", "total_time_ms"}, {"item_playback", "bit_rate"},
        {"item_stats", "user_rating"},  {"item_extra", "file_size"},     {"item", "base_location_id"},
        {"item_extra", "location"},     {"item", "media_type"},          {"item_extra", "media_kind"},
        {"item_extra", "location_kind_id"}, {"item", "location_kind_id"}, {"item", "album_artist_pid"},
    };
    static constexpr size_t kFieldCount = sizeof kFields / sizeof kFields[0];
    // item, item_extra, and the two read only when they have item_pid and
    // the field wanted of them.
    static constexpr const char* kItemTables[] = {"item", "item_extra", "item_playback", "item_stats"};
    static constexpr size_t kTableCount = sizeof kItemTables / sizeof kItemTables[0];

    bool Joins(size_t table) const {
        if (table < 2) return true;
        if (!m_s.Has(kItemTables[table], "item_pid")) return false;
        for (const FieldSource& f : kFields)
            if (std::strcmp(f.table, kItemTables[table]) == 0 && m_s.Has(f.table, f.column)) return true;
        return false;
    }
    std::string FieldColumn(const FieldSource& f) const {
        for (size_t t = 0; t < kTableCount; ++t)
            if (std::strcmp(f.table, kItemTables[t]) == 0 && !Joins(t)) return "NULL";
        return m_s.Column(f.table, f.column);
    }

    // One SELECT over the items and their one-to-one tables, in item_pid order.
    std::string ItemQuery() const {
        std::string sql = "SELECT ";
        for (size_t i = 0; i < kFieldCount; ++i) sql += (i ? ", " : "") + FieldColumn(kFields[i]);
        sql += " FROM item";
        for (size_t t = 1; t < kTableCount; ++t)
            if (Joins(t))
                sql += std::string(" LEFT JOIN ") + kItemTables[t] + " ON " + kItemTables[t] + ".item_pid = item.item_pid";
        return sql + " ORDER BY item.item_pid";
    }

    // Where item_pid is the row id of every item table, each is read on its
    // own in that order and its rows are matched by walking forward: the
    // join looks up each item's row in three trees, and with the phones'
    // 64-bit keys those searches cost a third of the read. The values are
    // then the join's (whole numbers, each once).
    bool Merges() const {
        for (size_t t = 0; t < kTableCount; ++t)
            if (Joins(t) && !m_s.IsRowId(kItemTables[t], "item_pid")) return false;
        return true;
    }
    // The SELECT of one item table for the merge: item_pid, then its
    // fields, each given in *fields with its column.
    std::string TableQuery(size_t table, std::vector<std::pair<int, int>>* fields) const {
        std::string sql = "SELECT item_pid";
        for (size_t i = 0; i < kFieldCount; ++i) {
            if (std::strcmp(kFields[i].table, kItemTables[table]) != 0) continue;
            sql += ", " + FieldColumn(kFields[i]);
            fields->emplace_back(static_cast<int>(i), static_cast<int>(fields->size()) + 1);
        }
        return sql + " FROM " + kItemTables[table] + " ORDER BY item_pid";
    }

    // The kind of file for a file name, from its extension; stored once per extension.
    TextRef FileTypeOf(const std::string& name) {
        size_t dot = name.rfind('.');
        std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
        auto it = m_fileTypes.find(ext);
        if (it == m_fileTypes.end()) {
            std::optional<std::string> type = FileTypeFromName(name);
            it = m_fileTypes.emplace(ext, type ? m_r.AddText(*type) : kNoText).first;
        }
        return it->second;
    }

    bool ReadItems(std::string* why) {
        enum {
            kPid,
            kTitle,
            kArtist,
            kAlbum,
            kGenre,
            kComposer,
            kComment,
            kGrouping,
            kYear,
            kTrackNr,
            kTracks,
            kCdNr,
            kCds,
            kLength,
            kBitrate,
            kRating,
            kSize,
            kBaseId,
            kLocation,
            kMediaType,
            kMediaKind,
            kKindId,
            kItemKindId,
            kAlbumArtist
        };
        static_assert(kAlbumArtist + 1 == kFieldCount, "a number for each field");
        // No count first: counting walks the whole item table, and while the
        // snapshot is still coming in (follow.h) that waits for most of it
        // before any row can be read.
        Names artists, albums, albumArtists, genres, composers, kinds;
        if (!ReadNames("item_artist", "item_artist_pid", "item_artist", &artists, why) ||
            !ReadNames("album_artist", "album_artist_pid", "album_artist", &albumArtists, why) ||
            !ReadNames("album", "album_pid", "album", &albums, why) ||
            !ReadNames("genre", "genre_id", "genre", &genres, why) ||
            !ReadNames("composer", "composer_pid", "composer", &composers, why) ||
            !ReadNames("location_kind", "location_kind_id", "kind", &kinds, why) || !ReadBaseLocations(why))
            return false;
        // Each field of the item at hand is a column of a statement, or NULL
        // (no statement) when its table has no row for the item.
        struct Cell {
            sqlite3_stmt* st = nullptr;
            int col = 0;
        };
        Cell cells[kFieldCount];
        auto Int = [&cells](int f) { return cells[f].st ? IntAt(cells[f].st, cells[f].col) : 0; };
        auto Text = [this, &cells](int f) { return cells[f].st ? AddTextAt(m_r, cells[f].st, cells[f].col) : kNoText; };
        auto Null = [&cells](int f) {
            return !cells[f].st || sqlite3_column_type(cells[f].st, cells[f].col) == SQLITE_NULL;
        };

        // The tables' statements: one joined statement, or one per table.
        struct Table {
            Statement st;
            std::vector<std::pair<int, int>> fields;  // each field it has, and its column
            bool started = false, ended = false;
            int64_t pid = 0;  // of the row it is on, once started
        };
        Table tables[kTableCount];
        bool joins[kTableCount];
        for (size_t t = 0; t < kTableCount; ++t) joins[t] = Joins(t);
        const bool merge = Merges();
        if (!merge) {
            if (!tables[0].st.Prepare(m_db, ItemQuery(), why)) return false;
            for (size_t i = 0; i < kFieldCount; ++i) cells[i] = Cell{tables[0].st.get(), static_cast<int>(i)};
        } else {
            for (size_t t = 0; t < kTableCount; ++t)
                if (joins[t] && !tables[t].st.Prepare(m_db, TableQuery(t, &tables[t].fields), why)) return false;
        }
        // Moves a table on to the row of `pid`, if it has one.
        auto Reach = [this, &tables, why](size_t t, int64_t pid, bool* found) {
            Table& table = tables[t];
            while (!table.ended && (!table.started || table.pid < pid)) {
                bool row = false;
                if (!Step(m_db, table.st, &row, why)) return false;
                table.started = true;
                table.ended = !row;
                if (row) table.pid = sqlite3_column_int64(table.st.get(), 0);
            }
            *found = !table.ended && table.pid == pid;
            return true;
        };

        std::string location, path;
        for (bool row = true, first = true;;) {
            if (!Step(m_db, tables[0].st, &row, why)) return false;
            if (!row) break;
            if (merge) {
                const int64_t key = sqlite3_column_int64(tables[0].st.get(), 0);
                for (size_t t = 0; t < kTableCount; ++t) {
                    bool found = t == 0;
                    if (t > 0 && joins[t] && !Reach(t, key, &found)) return false;
                    for (const auto& [field, column] : tables[t].fields)
                        cells[field] = found ? Cell{tables[t].st.get(), column} : Cell{};
                }
            }
            if (Null(kPid)) continue;
            const int64_t pid = Int(kPid);
            // A key that a damaged join repeats is read once.
            if (!first && pid == m_lastPid) continue;
            first = false;
            m_lastPid = pid;

            const int64_t baseId = Int(kBaseId);
            auto base = baseId == 0 ? m_bases.end() : m_bases.find(baseId);
            const bool located = base != m_bases.end() && cells[kLocation].st &&
                                 SafeTextInto(cells[kLocation].st, cells[kLocation].col, &location);
            if (!located || location.empty()) {
                ++m_cloudOnly;  // no file on the device
                continue;
            }
            TrackRecord t;
            t.title = Text(kTitle);
            t.artist = artists.Find(Int(kArtist));
            t.album = albums.Find(Int(kAlbum));
            t.albumartist = albumArtists.Find(Int(kAlbumArtist));
            t.genre = genres.Find(Int(kGenre));
            const int64_t composer = Int(kComposer);  // 0 stands for none
            t.composer = composer == 0 ? kNoText : composers.Find(composer);
            t.comment = Text(kComment);
            t.grouping = Text(kGrouping);
            t.year = Clamp<int32_t>(Int(kYear));
            t.track_nr = Clamp<int32_t>(Int(kTrackNr));
            t.tracks = Clamp<int32_t>(Int(kTracks));
            t.cd_nr = Clamp<int32_t>(Int(kCdNr));
            t.cds = Clamp<int32_t>(Int(kCds));
            t.tracklen = Clamp<int32_t>(Int(kLength));
            t.bitrate = Clamp<int32_t>(Int(kBitrate));
            t.app_rating = Clamp<uint8_t>(Int(kRating), 0, 100);
            // The copy reads to the device's end of file, so a size beyond
            // 32 bits only shows as the largest one.
            t.size = Clamp<uint32_t>(Int(kSize));
            path.assign(base->second);
            path += location;
            t.ipod_path = m_r.AddText(path);
            // The kind of file stands in item_extra from iOS 8, in item
            // before (iOS 5 to 7); a database with both has it in one.
            const int64_t kindId = Int(kKindId) != 0 ? Int(kKindId) : Int(kItemKindId);
            t.filetype = kinds.Find(kindId);
            if (t.filetype == kNoText) t.filetype = FileTypeOf(location);
            const int64_t bits = Int(kMediaType), mediaKind = Int(kMediaKind);
            // media_kind holds iTunes' own kind codes, which are libgpod's.
            t.mediatype = bits > 0                                     ? MediaTypeFromBits(bits)
                          : mediaKind > 0 && mediaKind <= 0xffffffffLL ? static_cast<uint32_t>(mediaKind)
                                                                       : uint32_t{ITDB_MEDIATYPE_AUDIO};
            t.dbid = static_cast<uint64_t>(pid);
            m_keys.emplace_back(pid, static_cast<uint32_t>(m_r.tracks.size()));
            m_r.tracks.push_back(t);
            if (m_piece && m_r.tracks.size() % kPieceTracks == 0) m_piece(m_r);
        }
        // Rows come by key; should odd keys (text in an integer column) have
        // upset that order, the lookup sorts them.
        if (!std::is_sorted(m_keys.begin(), m_keys.end())) std::sort(m_keys.begin(), m_keys.end());
        return true;
    }

    bool ReadContainers(std::string* why) {
        if (m_s.Has("db_info", "primary_container_pid")) {
            Statement st;
            bool row = false;
            if (!st.Prepare(m_db, "SELECT primary_container_pid FROM db_info LIMIT 1", why) ||
                !Step(m_db, st, &row, why))
                return false;
            if (row && sqlite3_column_type(st.get(), 0) != SQLITE_NULL) {
                m_primary = IntAt(st.get(), 0);
                m_hasPrimary = m_primary != 0;
            }
        }
        if (m_s.Has("container", "container_pid")) {
            Statement st;
            std::string sql = "SELECT container_pid, " + m_s.Column("container", "name") + ", " +
                              m_s.Column("container", "distinguished_kind") + ", " +
                              m_s.Column("container", "is_hidden") + " FROM container ORDER BY container_pid";
            if (!st.Prepare(m_db, sql, why)) return false;
            for (bool row = true;;) {
                if (!Step(m_db, st, &row, why)) return false;
                if (!row) break;
                Container c;
                c.pid = IntAt(st.get(), 0);
                c.name = AddTextAt(m_r, st.get(), 1);
                c.kind = IntAt(st.get(), 2);
                c.hidden = IntAt(st.get(), 3) != 0;
                m_containers.push_back(std::move(c));
            }
        }
        // Older layout: one blob per list, an array of little-endian 64-bit keys.
        if (m_s.Has("container_items", "container_pid") && m_s.Has("container_items", "item_pid_data")) {
            Statement st;
            if (!st.Prepare(m_db, "SELECT container_pid, item_pid_data FROM container_items", why)) return false;
            for (bool row = true;;) {
                if (!Step(m_db, st, &row, why)) return false;
                if (!row) break;
                std::vector<int64_t>& members = m_blobMembers[IntAt(st.get(), 0)];
                const unsigned char* p = static_cast<const unsigned char*>(sqlite3_column_blob(st.get(), 1));
                const size_t n = static_cast<size_t>(sqlite3_column_bytes(st.get(), 1));
                // Bytes after the last whole key are no key.
                for (size_t at = 0; p && at + 8 <= n; at += 8) {
                    uint64_t v = 0;
                    for (int k = 7; k >= 0; --k) v = (v << 8) | p[at + static_cast<size_t>(k)];
                    members.push_back(static_cast<int64_t>(v));
                }
            }
        }
        // Newer layout: one row per member, ordered by position.
        if (m_s.Has("container_item", "container_pid") && m_s.Has("container_item", "item_pid")) {
            std::string order = "container_pid";
            if (m_s.Has("container_item", "position")) order += ", position";
            if (m_s.Has("container_item", "container_item_pid")) order += ", container_item_pid";
            Statement st;
            if (!st.Prepare(m_db, "SELECT container_pid, item_pid FROM container_item ORDER BY " + order, why))
                return false;
            for (bool row = true;;) {
                if (!Step(m_db, st, &row, why)) return false;
                if (!row) break;
                m_rowMembers[IntAt(st.get(), 0)].push_back(IntAt(st.get(), 1));
            }
        }
        return true;
    }

    // The stored members of a list, from whichever layout has them; null
    // when none are stored.
    const std::vector<int64_t>* MembersOf(int64_t container) const {
        auto rows = m_rowMembers.find(container);
        if (rows != m_rowMembers.end() && !rows->second.empty()) return &rows->second;
        auto blob = m_blobMembers.find(container);
        if (blob != m_blobMembers.end() && !blob->second.empty()) return &blob->second;
        return nullptr;
    }

    bool Assemble(LibraryRecords* out) {
        // The master order: the library's own list, then the rest by key
        // (the order the tracks were read in).
        const uint32_t n = static_cast<uint32_t>(m_r.tracks.size());
        PlaylistRecord master;
        master.kind = PlaylistKind::Master;
        master.members.reserve(n);
        std::vector<char> placed(n, 0);
        if (m_hasPrimary)
            if (const std::vector<int64_t>* members = MembersOf(m_primary))
                for (int64_t pid : *members) {
                    uint32_t i = IndexOf(pid);
                    if (i != kNone && !placed[i]) {
                        placed[i] = 1;
                        master.members.push_back(i);
                    }
                }
        for (uint32_t i = 0; i < n; ++i)
            if (!placed[i]) master.members.push_back(i);
        // Tracks are numbered in master order, as libgpod numbers the tracks
        // of a database it writes.
        for (uint32_t k = 0; k < n; ++k) m_r.tracks[master.members[k]].id = k + 1;

        for (const Container& c : m_containers)
            if (m_hasPrimary && c.pid == m_primary) master.name = c.name;
        if (master.name == kNoText) master.name = m_r.AddText("iPhone");
        m_r.playlists.push_back(std::move(master));

        for (const Container& c : m_containers) {
            if ((m_hasPrimary && c.pid == m_primary) || c.hidden) continue;
            const std::vector<int64_t>* members = MembersOf(c.pid);
            if (!members) continue;
            PlaylistRecord p;
            p.name = c.name;
            p.kind = c.kind == 11 ? PlaylistKind::Podcasts : PlaylistKind::Normal;
            for (int64_t pid : *members) {
                uint32_t i = IndexOf(pid);
                if (i != kNone) p.members.push_back(i);
            }
            m_r.playlists.push_back(std::move(p));
        }
        m_r.cloud_only = m_cloudOnly;
        *out = std::move(m_r);
        return true;
    }

    uint32_t IndexOf(int64_t pid) const {
        auto it = std::lower_bound(m_keys.begin(), m_keys.end(), std::make_pair(pid, uint32_t{0}));
        return it != m_keys.end() && it->first == pid ? it->second : kNone;
    }

    sqlite3* m_db;
    const Schema& m_s;
    const std::function<void(const LibraryRecords&)>& m_piece;
    LibraryRecords m_r;                                // tracks: the items with a file, in item_pid order
    std::vector<std::pair<int64_t, uint32_t>> m_keys;  // item_pid and track, by item_pid
    std::unordered_map<int64_t, std::string> m_bases;  // base_location_id and ":folder:"
    std::map<std::string, TextRef> m_fileTypes;        // by extension
    uint32_t m_cloudOnly = 0;
    int64_t m_lastPid = 0;
    bool m_hasPrimary = false;
    int64_t m_primary = 0;
    std::vector<Container> m_containers;
    std::unordered_map<int64_t, std::vector<int64_t>> m_blobMembers, m_rowMembers;
};

}  // namespace

bool ReadMediaLibrary(const std::string& path, LibraryRecords* records, std::string* why,
                      const std::function<void(const LibraryRecords&)>& piece) {
    *records = LibraryRecords();
    std::string reason;
    bool ok;
    {
        SidecarGuard sidecars(path);
        Connection db;
        Schema schema;
        ok =
            db.Open(path, &reason) && schema.Load(db.get(), &reason) && Reader(db.get(), schema, piece).Read(records, &reason);
    }
    if (!ok) {
        *records = LibraryRecords();
        if (why) *why = reason;
    }
    return ok;
}
