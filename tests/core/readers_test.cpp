// The readers of every device generation: libraries written by mklibrary in
// each format and read through LoadLibrary, the MediaLibrary reader on its
// own (WAL, cloud items, lists, damage, bad values), and the records builder.
#include "library/load.h"
#include "library/medialibrary.h"
#include "library/records.h"

#include "tests/support/mklibrary.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <gpod/itdb.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct ItdbFree {
    void operator()(Itdb_iTunesDB* db) const { itdb_free(db); }
};
using Db = std::unique_ptr<Itdb_iTunesDB, ItdbFree>;

std::string Str(const char* s) { return s ? s : "(null)"; }

std::vector<Itdb_Playlist*> Playlists(Itdb_iTunesDB* db) {
    std::vector<Itdb_Playlist*> v;
    for (GList* l = db->playlists; l; l = l->next) v.push_back(static_cast<Itdb_Playlist*>(l->data));
    return v;
}

// "name: title, title, ..." with a leading "*" for the master playlist and
// "+" for the podcast playlist.
std::vector<std::string> Describe(Itdb_iTunesDB* db) {
    std::vector<std::string> out;
    for (Itdb_Playlist* pl : Playlists(db)) {
        std::string line = itdb_playlist_is_mpl(pl) ? "*" : itdb_playlist_is_podcasts(pl) ? "+" : "";
        line += Str(pl->name) + ":";
        for (GList* m = pl->members; m; m = m->next) line += " " + Str(static_cast<Itdb_Track*>(m->data)->title);
        out.push_back(line);
    }
    return out;
}

Itdb_Track* ByTitle(Itdb_iTunesDB* db, const std::string& title) {
    for (GList* l = db->tracks; l; l = l->next) {
        Itdb_Track* t = static_cast<Itdb_Track*>(l->data);
        if (t->title && title == t->title) return t;
    }
    return nullptr;
}

// A text of the records as a value: nullopt for an absent one.
std::optional<std::string> T(const LibraryRecords& r, TextRef ref) {
    const char* s = r.Text(ref);
    return s ? std::optional<std::string>(s) : std::nullopt;
}

LoadedLibrary Load(const std::string& root, std::string* printed = nullptr) {
    StdoutCapture out;
    LoadedLibrary r = LoadLibrary(root);
    std::string text = out.Take();
    if (printed) *printed = text;
    return r;
}

void Build(const std::string& dir, const std::string& description, const std::vector<std::string>& format) {
    std::string error;
    std::string file = dir + ".txt";
    ASSERT_TRUE(WriteFile(file, description));
    std::vector<std::string> args = format;
    args.insert(args.end(), {"--from", file});
    ASSERT_TRUE(MakeLibrary(dir, args, &error)) << error;
}

const char kDb[] = "iTunes_Control/iTunes/MediaLibrary.sqlitedb";

struct Generation {
    const char* name;
    std::vector<std::string> args;
    const char* database;
};

void PrintTo(const Generation& g, std::ostream* os) { *os << g.name; }

const Generation kGenerations[] = {
    {"iTunesDB", {"--format", "itunesdb"}, "iTunesDB"},
    {"iTunesCDB", {"--format", "itunescdb"}, "iTunesCDB"},
    {"MediaLibraryOld", {"--format", "medialibrary", "--schema", "old"}, "MediaLibrary.sqlitedb"},
    {"MediaLibraryNew", {"--format", "medialibrary", "--schema", "new"}, "MediaLibrary.sqlitedb"},
};

// A library that every generation can hold alike: the master playlist holds
// every track, each file type matches its file's extension.
const char kCommon[] = R"(
track title="Song One" artist=AC/DC album=Alpha albumartist="Various" genre=Rock size=5000 app_rating=80 bitrate=192 year=1999 track_nr=2 tracks=10 cd_nr=1 cds=2 tracklen=201000 comment=Nice composer=Ann grouping=G1 filetype="MPEG audio file" pid=300
track title="Zwei" artist=Bé album=Beta size=7000 ext=m4a filetype="AAC audio file" pid=100
track title="Cast 1" artist=Radio album=Show mediatype=4 filetype="MPEG audio file" path=:Podcasts:77.mp3 pid=200
master name="Test Phone" members=2,1,3
playlist name=Mix members=3,1,1
playlist name=Casts members=3 podcast
)";

class EveryGeneration : public ::testing::TestWithParam<Generation> {};

TEST_P(EveryGeneration, ReadsTracksAndPlaylistsAlike) {
    TempDir dir;
    Build(dir / "device", kCommon, GetParam().args);
    std::string printed;
    LoadedLibrary r = Load(dir / "device", &printed);
    Db db(r.itdb);
    ASSERT_TRUE(db) << r.why << "\n" << printed;
    EXPECT_EQ(r.database, GetParam().database);
    EXPECT_EQ(r.why, "");
    EXPECT_EQ(r.cloud_only, 0u);
    EXPECT_EQ(printed.rfind("Reading " + std::string(GetParam().database) + "\n", 0), 0u) << printed;

    EXPECT_EQ(Describe(db.get()), (std::vector<std::string>{"*Test Phone: Zwei Song One Cast 1",
                                                            "Mix: Cast 1 Song One Song One", "+Casts: Cast 1"}));
    Itdb_Track* t = ByTitle(db.get(), "Song One");
    ASSERT_TRUE(t);
    EXPECT_EQ(Str(t->artist), "AC/DC");
    EXPECT_EQ(Str(t->album), "Alpha");
    EXPECT_EQ(Str(t->albumartist), "Various");
    EXPECT_EQ(Str(t->genre), "Rock");
    EXPECT_EQ(Str(t->comment), "Nice");
    EXPECT_EQ(Str(t->composer), "Ann");
    EXPECT_EQ(Str(t->grouping), "G1");
    EXPECT_EQ(Str(t->filetype), "MPEG audio file");
    EXPECT_EQ(t->size, 5000u);
    EXPECT_EQ(t->bitrate, 192);
    EXPECT_EQ(t->app_rating, 80);
    EXPECT_EQ(t->year, 1999);
    EXPECT_EQ(t->track_nr, 2);
    EXPECT_EQ(t->tracks, 10);
    EXPECT_EQ(t->cd_nr, 1);
    EXPECT_EQ(t->cds, 2);
    EXPECT_EQ(t->tracklen, 201000);
    EXPECT_EQ(t->mediatype, uint32_t{ITDB_MEDIATYPE_AUDIO});
    // The path names the media file that mklibrary wrote.
    ASSERT_TRUE(t->ipod_path);
    std::string rel = t->ipod_path;
    for (char& c : rel)
        if (c == ':') c = '/';
    EXPECT_EQ(rel.rfind("/iTunes_Control/Music/F", 0), 0u) << rel;
    EXPECT_EQ(ReadFile(dir / "device" + rel).size(), 5000u) << rel;

    Itdb_Track* zwei = ByTitle(db.get(), "Zwei");
    ASSERT_TRUE(zwei);
    EXPECT_EQ(Str(zwei->artist), "Bé");
    EXPECT_EQ(Str(zwei->filetype), "AAC audio file");
    EXPECT_EQ(zwei->genre, nullptr);
    EXPECT_EQ(zwei->comment, nullptr);
    Itdb_Track* cast = ByTitle(db.get(), "Cast 1");
    ASSERT_TRUE(cast);
    EXPECT_EQ(Str(cast->ipod_path), ":Podcasts:77.mp3");
    EXPECT_EQ(cast->mediatype, uint32_t{ITDB_MEDIATYPE_PODCAST});
}

INSTANTIATE_TEST_SUITE_P(Readers, EveryGeneration, ::testing::ValuesIn(kGenerations),
                         [](const ::testing::TestParamInfo<Generation>& info) { return info.param.name; });

TEST(ITunesCdb, IsReadBeforeTheEmptyITunesDbBesideIt) {
    TempDir dir;
    Build(dir / "device", "track title=Only\n", {"--format", "itunescdb", "--no-media"});
    struct stat st;
    ASSERT_EQ(stat((dir / "device/iTunes_Control/iTunes/iTunesDB").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    std::string cdb = ReadFile(dir / "device/iTunes_Control/iTunes/iTunesCDB");
    ASSERT_GT(cdb.size(), 0xA9u);
    EXPECT_EQ(cdb.substr(0, 4), "mhbd");
    EXPECT_EQ(cdb[0xA8], 1);
    EXPECT_TRUE(PathExists(dir / "device/iTunes_Control/iTunes/iTunes Library.itlp/Library.itdb"));
    LoadedLibrary r = Load(dir / "device");
    Db db(r.itdb);
    ASSERT_TRUE(db) << r.why;
    EXPECT_EQ(r.database, "iTunesCDB");
    EXPECT_EQ(Describe(db.get()), std::vector<std::string>{"*iPhone: Only"});
}

// --- MediaLibrary.sqlitedb --------------------------------------------------

class MediaLibrary : public ::testing::TestWithParam<const char*> {
protected:
    void Make(const std::string& description, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--format", "medialibrary", "--schema", GetParam(), "--no-media"};
        args.insert(args.end(), extra.begin(), extra.end());
        Build(dir / "device", description, args);
    }
    TempDir dir;
};

// Keys chosen so that item_pid order differs from line order.
const char kPhone[] = R"(
track title=A pid=50
track title=Cloud1 pid=10 path=none
track title=B pid=-7
track title=Bought pid=-900 path=:Purchases:-1059446341231973608.m4a filetype="Purchased AAC audio file"
track title=Cloud2 pid=5 path=none
track title=C pid=40
master name="Owner’s iPhone" members=6,2,1,1
playlist name=Mine members=5,3,2,1
playlist name=Secret members=1 hidden
playlist name=Empty
playlist name=OnlyCloud members=2
playlist name=Purchased members=4 purchased
playlist name=Podcasts members=1 podcast
playlist name=Latest members=6,4
)";

TEST_P(MediaLibrary, MasterFollowsTheLibrarysListThenKeysAndCloudItemsAreLeftOut) {
    Make(kPhone);
    std::string printed;
    LoadedLibrary r = Load(dir / "device", &printed);
    Db db(r.itdb);
    ASSERT_TRUE(db) << r.why << printed;
    EXPECT_EQ(r.cloud_only, 2u);
    EXPECT_NE(printed.find("2 items are stored only in the cloud"), std::string::npos) << printed;
    // C and A from the library's own list (A once), then B and Bought by key.
    EXPECT_EQ(Describe(db.get()), (std::vector<std::string>{
                                      "*Owner’s iPhone: C A Bought B",
                                      "Mine: B A",
                                      "OnlyCloud:",
                                      "Purchased: Bought",
                                      "+Podcasts: A",
                                      "Latest: C Bought",
                                  }));
    // Tracks are numbered in the master playlist's order.
    EXPECT_EQ(ByTitle(db.get(), "C")->id, 1u);
    EXPECT_EQ(ByTitle(db.get(), "B")->id, 4u);
    Itdb_Track* bought = ByTitle(db.get(), "Bought");
    EXPECT_EQ(Str(bought->ipod_path), ":Purchases:-1059446341231973608.m4a");
    EXPECT_EQ(Str(bought->filetype),
              std::string(GetParam()) == "old" ? "Purchased AAC audio file" : "AAC audio file");
}

TEST_P(MediaLibrary, NewestChangesLiveOnlyInTheWal) {
    Make(kPhone);
    const std::string db = dir / ("device/" + std::string(kDb));
    ASSERT_GT(ReadFile(db + "-wal").size(), 0u);

    // The main file alone lacks the last track (C) and the last list.
    mkdir((dir / "main-only").c_str(), 0755);
    mkdir((dir / "main-only/iTunes_Control").c_str(), 0755);
    mkdir((dir / "main-only/iTunes_Control/iTunes").c_str(), 0755);
    ASSERT_TRUE(WriteFile(dir / ("main-only/" + std::string(kDb)), ReadFile(db)));
    LoadedLibrary alone = Load(dir / "main-only");
    Db a(alone.itdb);
    ASSERT_TRUE(a) << alone.why;
    EXPECT_EQ(ByTitle(a.get(), "C"), nullptr);
    EXPECT_EQ(Describe(a.get()).back(), "+Podcasts: A");
    // Reading leaves no file of SQLite's behind.
    EXPECT_EQ(ListTree(dir / "main-only/iTunes_Control/iTunes"), "MediaLibrary.sqlitedb\n");

    // With the -wal beside it (and a -shm that is garbage), the change shows,
    // and the files are as they were.
    ASSERT_TRUE(WriteFile(db + "-shm", std::string(32768, '\x5a')));
    const std::string before = ReadFile(db) + ReadFile(db + "-wal");
    const std::string tree = ListTree(dir / "device/iTunes_Control/iTunes");
    LoadedLibrary both = Load(dir / "device");
    Db b(both.itdb);
    ASSERT_TRUE(b) << both.why;
    EXPECT_NE(ByTitle(b.get(), "C"), nullptr);
    EXPECT_EQ(Describe(b.get()).back(), "Latest: C Bought");
    EXPECT_EQ(ReadFile(db) + ReadFile(db + "-wal"), before);
    EXPECT_EQ(ListTree(dir / "device/iTunes_Control/iTunes"), tree);
}

TEST_P(MediaLibrary, DemoIsShapedLikeAPhoneOfToday) {
    std::string error;
    ASSERT_TRUE(MakeLibrary(dir / "device",
                            {"--demo", "--no-media", "--format", "medialibrary", "--schema", GetParam()}, &error))
        << error;
    LoadedLibrary r = Load(dir / "device");
    Db db(r.itdb);
    ASSERT_TRUE(db) << r.why;
    EXPECT_EQ(r.cloud_only, 3u);
    EXPECT_EQ(g_list_length(db->tracks), 40u);
    std::vector<std::string> names;
    for (Itdb_Playlist* pl : Playlists(db.get())) names.push_back(Str(pl->name) + (itdb_playlist_is_podcasts(pl) ? "+" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"Halvorn's iPhone", "Favourites", "Road Trip", "Road Trip",
                                               "Quiet Evenings", "Videos", "Podcasts+", "Purchased"}));
    EXPECT_EQ(Describe(db.get())[7], "Purchased: Midnight Ferry Tidewater Saltmarsh Waltz");
    EXPECT_EQ(ByTitle(db.get(), "Harbour Lights (Live)")->mediatype, uint32_t{ITDB_MEDIATYPE_MOVIE});
    EXPECT_EQ(Str(ByTitle(db.get(), "Tidewater")->ipod_path).rfind(":Purchases:", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Schemas, MediaLibrary, ::testing::Values("old", "new"));

// --- hand-made databases ----------------------------------------------------

// Runs SQL on a fresh database file at `path` (rollback journal, no -wal).
void MakeSqlite(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

// Only the tables and columns a reader must have, plus a few: every other
// field stays empty.
const char kMinimal[] = R"(
CREATE TABLE item (item_pid INTEGER PRIMARY KEY, base_location_id INTEGER, media_type INTEGER, track_number INTEGER);
CREATE TABLE item_extra (item_pid INTEGER PRIMARY KEY, title TEXT, location TEXT, file_size INTEGER, year,
  total_time_ms REAL, comment TEXT);
CREATE TABLE base_location (base_location_id INTEGER PRIMARY KEY, path TEXT);
CREATE TABLE item_stats (item_pid INTEGER PRIMARY KEY, user_rating INTEGER);
CREATE TABLE container_items (container_pid INTEGER PRIMARY KEY, item_pid_data BLOB);
CREATE TABLE container (container_pid INTEGER PRIMARY KEY, name TEXT);
INSERT INTO base_location VALUES (3841, 'iTunes_Control/Music/F01');
)";

TEST(MediaLibraryValues, AreMadeSafeAndMissingColumnsLeaveFieldsEmpty) {
    TempDir dir;
    const std::string path = dir / "lib.sqlitedb";
    MakeSqlite(path, std::string(kMinimal) + R"(
INSERT INTO item VALUES (1, 3841, 1024, -3);
INSERT INTO item_extra VALUES (1, CAST(X'41C328FF42' AS TEXT), 'ABCD.flac', 1099511627776, 1e30, 1e300, 'x' || char(0) || 'y');
INSERT INTO item_stats VALUES (1, 250);
INSERT INTO item VALUES (2, 3841, -5, 99999999999);
INSERT INTO item_extra VALUES (2, 'Two', 'NOEXT', -5, 'abc', -2.5, NULL);
INSERT INTO item_stats VALUES (2, -1);
INSERT INTO container VALUES (9, NULL);
INSERT INTO container_items VALUES (9, X'020000000000000001000000000000000304050607');
)");
    LibraryRecords rec;
    std::string why;
    ASSERT_TRUE(ReadMediaLibrary(path, &rec, &why)) << why;
    ASSERT_EQ(rec.tracks.size(), 2u);
    const TrackRecord& one = rec.tracks[0];
    EXPECT_EQ(T(rec, one.title), std::string("A\xEF\xBF\xBD(\xEF\xBF\xBD" "B"));  // each bad byte a U+FFFD
    EXPECT_EQ(T(rec, one.comment), std::string("x"));                              // a C string ends at NUL
    EXPECT_EQ(one.size, 0xffffffffu);                                      // saturated
    EXPECT_EQ(one.year, INT32_MAX);
    EXPECT_EQ(one.tracklen, INT32_MAX);
    EXPECT_EQ(one.track_nr, 0);
    EXPECT_EQ(one.app_rating, 100);
    EXPECT_EQ(one.mediatype, uint32_t{ITDB_MEDIATYPE_MUSICVIDEO});
    EXPECT_EQ(T(rec, one.filetype), std::string("FLAC file"));
    EXPECT_EQ(T(rec, one.ipod_path), std::string(":iTunes_Control:Music:F01:ABCD.flac"));
    EXPECT_EQ(T(rec, one.artist), std::nullopt);
    EXPECT_EQ(T(rec, one.album), std::nullopt);
    EXPECT_EQ(T(rec, one.genre), std::nullopt);
    EXPECT_EQ(one.bitrate, 0);
    const TrackRecord& two = rec.tracks[1];
    EXPECT_EQ(two.size, 0u);
    EXPECT_EQ(two.year, 0);
    EXPECT_EQ(two.tracklen, 0);
    EXPECT_EQ(two.track_nr, INT32_MAX);
    EXPECT_EQ(two.app_rating, 0);
    EXPECT_EQ(two.mediatype, uint32_t{ITDB_MEDIATYPE_AUDIO});
    EXPECT_EQ(T(rec, two.filetype), std::nullopt);
    // No primary list: the master playlist is "iPhone" in key order. The
    // list without name keeps none, and the stray bytes after its two keys
    // are no member.
    ASSERT_EQ(rec.playlists.size(), 2u);
    EXPECT_EQ(T(rec, rec.playlists[0].name), std::string("iPhone"));
    EXPECT_EQ(rec.playlists[0].members, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(T(rec, rec.playlists[1].name), std::nullopt);
    EXPECT_EQ(rec.playlists[1].members, (std::vector<uint32_t>{1, 0}));
}

// Where item_pid is the row id of every item table, the tables are read
// one by one and matched by key; elsewhere through a join. Both give these
// records: items without a row in a table, rows of no item, keys below zero
// and at the ends of the range.
TEST(MediaLibraryValues, ItemTablesMatchedByKeyGiveWhatTheJoinGives) {
    const std::string rows = R"(
INSERT INTO base_location VALUES (1, 'iTunes_Control/Music/F00');
INSERT INTO item_artist VALUES (4, 'Mira');
INSERT INTO item VALUES (-9223372036854775808, 1, 8, 4), (-7, 1, 8, 0), (3, 1, 8, 4), (50, 1, 8, 4),
  (9223372036854775807, 1, 8, 0);
INSERT INTO item_extra VALUES (-9223372036854775808, 'Lowest', 'A.mp3', 10), (-7, 'Minus', 'B.mp3', 20),
  (42, 'Nobody', 'C.mp3', 30), (50, 'Fifty', 'D.mp3', 40), (9223372036854775807, 'Highest', 'E.mp3', 50);
INSERT INTO item_stats VALUES (-7, 60), (50, 80), (51, 100);
INSERT INTO item_playback VALUES (3, 128), (50, 256);
)";
    const char* const layouts[] = {
        // item_pid the row id everywhere
        R"(CREATE TABLE item (item_pid INTEGER PRIMARY KEY, base_location_id, media_type, item_artist_pid);
CREATE TABLE item_extra (item_pid INTEGER PRIMARY KEY, title, location, file_size);
CREATE TABLE item_stats (item_pid INTEGER PRIMARY KEY, user_rating);
CREATE TABLE item_playback (item_pid INTEGER PRIMARY KEY, bit_rate);)",
        // a key that is no row id (INT), none at all, one WITHOUT ROWID
        R"(CREATE TABLE item (item_pid INTEGER PRIMARY KEY, base_location_id, media_type, item_artist_pid);
CREATE TABLE item_extra (item_pid INT PRIMARY KEY, title, location, file_size);
CREATE TABLE item_stats (item_pid INTEGER, user_rating);
CREATE TABLE item_playback (item_pid INTEGER PRIMARY KEY, bit_rate) WITHOUT ROWID;)",
    };
    for (const char* layout : layouts) {
        SCOPED_TRACE(layout);
        TempDir dir;
        const std::string path = dir / "lib.sqlitedb";
        MakeSqlite(path, std::string(layout) + R"(
CREATE TABLE base_location (base_location_id INTEGER PRIMARY KEY, path TEXT);
CREATE TABLE item_artist (item_artist_pid INTEGER PRIMARY KEY, item_artist TEXT);)" + rows);
        LibraryRecords rec;
        std::string why;
        ASSERT_TRUE(ReadMediaLibrary(path, &rec, &why)) << why;
        EXPECT_EQ(rec.cloud_only, 1u);  // 3: no item_extra row, so no file
        std::vector<std::string> got;
        for (const TrackRecord& t : rec.tracks)
            got.push_back(std::to_string(static_cast<int64_t>(t.dbid)) + " " + T(rec, t.title).value_or("-") + " " +
                          T(rec, t.artist).value_or("-") + " " + std::to_string(t.size) + " " +
                          std::to_string(t.app_rating) + " " + std::to_string(t.bitrate));
        EXPECT_EQ(got, (std::vector<std::string>{
                           "-9223372036854775808 Lowest Mira 10 0 0",
                           "-7 Minus - 20 60 0",
                           "50 Fifty Mira 40 80 256",
                           "9223372036854775807 Highest - 50 0 0",
                       }));
    }
}

struct Damage {
    const char* name;
    // Makes the file at the path from a good database (or from nothing).
    void (*make)(const std::string& path);
    const char* reason;  // a part of the reason given
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

void GoodDatabase(const std::string& path) {
    std::string sql = kMinimal;
    sql += "BEGIN;";
    for (int i = 1; i <= 400; ++i)
        sql += "INSERT INTO item VALUES (" + std::to_string(i) + ", 3841, 8, 1); INSERT INTO item_extra VALUES (" +
               std::to_string(i) + ", 'A title long enough to fill pages " + std::to_string(i) +
               "', 'X.mp3', 1000, 2000, 1000.0, NULL);";
    MakeSqlite(path, sql + "COMMIT;");
}

const Damage kDamages[] = {
    {"NotSqlite", [](const std::string& p) { WriteFile(p, std::string(4096, 'x')); }, "not an SQLite database"},
    {"BadHeader",
     [](const std::string& p) {
         GoodDatabase(p);
         std::string b = ReadFile(p);
         b[16] = 3;  // page size 0x0300: not a power of two
         b[17] = 0;
         WriteFile(p, b);
     },
     "not an SQLite database"},
    {"PagesOverwritten",
     [](const std::string& p) {
         GoodDatabase(p);
         std::string b = ReadFile(p);
         for (size_t i = 4096; i < b.size(); ++i) b[i] = static_cast<char>(i * 7);
         WriteFile(p, b);
     },
     "damaged"},
    {"CutShort",
     [](const std::string& p) {
         GoodDatabase(p);
         std::string b = ReadFile(p);
         WriteFile(p, b.substr(0, b.size() / 2));
     },
     "damaged"},
    {"Empty", [](const std::string& p) { WriteFile(p, ""); }, "no table item"},
    {"NoItemExtra", [](const std::string& p) { MakeSqlite(p, "CREATE TABLE item (item_pid INTEGER PRIMARY KEY);"); },
     "no table item_extra"},
    {"ItemWithoutKey",
     [](const std::string& p) {
         MakeSqlite(p, "CREATE TABLE item (x); CREATE TABLE item_extra (item_pid INTEGER PRIMARY KEY);");
     },
     "table item has no column item_pid"},
};

class MediaLibraryDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(MediaLibraryDamage, FailsWithAReason) {
    TempDir dir;
    const std::string root = dir / "snapshot";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/iTunes_Control").c_str(), 0755);
    mkdir((root + "/iTunes_Control/iTunes").c_str(), 0755);
    GetParam().make(root + "/" + kDb);
    std::string printed;
    LoadedLibrary r = Load(root, &printed);
    EXPECT_EQ(r.itdb, nullptr);
    itdb_free(r.itdb);
    EXPECT_EQ(r.database, "MediaLibrary.sqlitedb");
    EXPECT_NE(r.why.find(GetParam().reason), std::string::npos) << r.why;
    EXPECT_NE(printed.find("Cannot read MediaLibrary.sqlitedb: "), std::string::npos) << printed;
    EXPECT_EQ(ListTree(root + "/iTunes_Control/iTunes"), "MediaLibrary.sqlitedb\n");
}

INSTANTIATE_TEST_SUITE_P(Files, MediaLibraryDamage, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return info.param.name; });

TEST(MediaLibraryPieces, FileTypesMediaTypesAndPaths) {
    using medialibrary::FileTypeFromName;
    const std::pair<const char*, const char*> types[] = {
        {"a.mp3", "MPEG audio file"},    {"a.M4A", "AAC audio file"},         {"a.m4p", "Protected AAC audio file"},
        {"a.m4b", "AAC audiobook file"}, {"a.m4v", "MPEG-4 video file"},      {"a.mp4", "MPEG-4 video file"},
        {"a.mov", "QuickTime movie file"}, {"a.wav", "WAV audio file"},       {"a.aif", "AIFF audio file"},
        {"a.aiff", "AIFF audio file"},   {"x.tar.flac", "FLAC file"},         {"a.", nullptr},
        {"noext", nullptr},              {"dir.d/noext", nullptr},
    };
    for (const auto& [name, type] : types)
        EXPECT_EQ(FileTypeFromName(name), type ? std::optional<std::string>(type) : std::nullopt) << name;

    using medialibrary::MediaTypeFromBits;
    const std::pair<int64_t, uint32_t> kinds[] = {
        {8, ITDB_MEDIATYPE_AUDIO},       {4, ITDB_MEDIATYPE_PODCAST},      {256, ITDB_MEDIATYPE_VIDEO_PODCAST},
        {4 | 256, ITDB_MEDIATYPE_VIDEO_PODCAST}, {32, ITDB_MEDIATYPE_ITUNES_U}, {4096, ITDB_MEDIATYPE_ITUNES_U},
        {1024, ITDB_MEDIATYPE_MUSICVIDEO}, {2048, ITDB_MEDIATYPE_MOVIE},   {512, ITDB_MEDIATYPE_MOVIE},
        {8 | 2048, ITDB_MEDIATYPE_AUDIO}, {0, ITDB_MEDIATYPE_AUDIO},       {-1, ITDB_MEDIATYPE_AUDIO},
    };
    for (const auto& [bits, type] : kinds) EXPECT_EQ(MediaTypeFromBits(bits), type) << bits;

    EXPECT_EQ(medialibrary::IpodPath("iTunes_Control/Music/F07", "AB/C:D.mp3"), ":iTunes_Control:Music:F07:AB/C:D.mp3");
    EXPECT_EQ(medialibrary::IpodPath("", "x"), "::x");
}

// --- records ----------------------------------------------------------------

TEST(Records, BuildKeepsNullAndEmptyApartAndSkipsUnknownMembers) {
    LibraryRecords rec;
    rec.tracks.resize(2);
    rec.tracks[0].title = rec.AddText("");
    rec.tracks[0].size = 12;
    rec.tracks[1].title = rec.AddText("Two");
    rec.tracks[1].dbid = 77;
    rec.playlists.push_back({rec.AddText("Phone"), PlaylistKind::Master, {1, 0}});
    rec.playlists.push_back({kNoText, PlaylistKind::Normal, {5, 1, 1}});
    rec.playlists.push_back({rec.AddText("Casts"), PlaylistKind::Podcasts, {}});
    Db db(BuildItdb(rec));
    ASSERT_TRUE(db);
    EXPECT_EQ(Describe(db.get()), (std::vector<std::string>{"*Phone: Two ", "(null): Two Two", "+Casts:"}));
    Itdb_Track* first = static_cast<Itdb_Track*>(db->tracks->data);
    ASSERT_NE(first->title, nullptr);
    EXPECT_STREQ(first->title, "");
    EXPECT_EQ(first->artist, nullptr);
    EXPECT_EQ(first->size, 12u);

    // Back to records: the same, but the member that named no track.
    LibraryRecords back = RecordsFromItdb(db.get());
    ASSERT_EQ(back.tracks.size(), 2u);
    EXPECT_EQ(T(back, back.tracks[0].title), std::string(""));
    EXPECT_EQ(T(back, back.tracks[0].artist), std::nullopt);
    EXPECT_EQ(back.tracks[1].dbid, 77u);
    ASSERT_EQ(back.playlists.size(), 3u);
    EXPECT_EQ(T(back, back.playlists[1].name), std::nullopt);
    EXPECT_EQ(back.playlists[1].members, (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(back.playlists[2].kind, PlaylistKind::Podcasts);
}

TEST(Records, RoundTripOfAParsedLibrary) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(MakeLibrary(dir / "device", {"--tracks", "300", "--no-media", "--playlists", "4"}, &error)) << error;
    GError* err = nullptr;
    Db parsed(itdb_parse((dir / "device").c_str(), &err));
    ASSERT_TRUE(parsed);
    LibraryRecords rec = RecordsFromItdb(parsed.get());
    Db built(BuildItdb(rec));
    ASSERT_TRUE(built);
    EXPECT_EQ(Describe(built.get()), Describe(parsed.get()));
    LibraryRecords again = RecordsFromItdb(built.get());
    ASSERT_EQ(again.tracks.size(), rec.tracks.size());
    for (size_t i = 0; i < rec.tracks.size(); ++i) {
        const TrackRecord &a = rec.tracks[i], &b = again.tracks[i];
        auto same = [&](TextRef x, TextRef y) { return T(rec, x) == T(again, y); };
        bool alike = a.dbid == b.dbid;
#define TEXT(f) alike = alike && same(a.f, b.f);
#define NUMBER(f) alike = alike && a.f == b.f;
        TRACK_TEXT_FIELDS(TEXT)
        TRACK_NUMBER_FIELDS(NUMBER)
#undef TEXT
#undef NUMBER
        EXPECT_TRUE(alike) << "track " << i;
    }
}

}  // namespace
