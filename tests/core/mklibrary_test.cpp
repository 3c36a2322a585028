// The device folders that mklibrary writes, read back the way the program
// reads them: itdb_parse on the folder, media files at their ipod_path.
#include "tests/support/mklibrary.h"
#include "tests/support/temp.h"

#include <gpod/itdb.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

struct ItdbFree {
    void operator()(Itdb_iTunesDB* db) const { itdb_free(db); }
};
using Db = std::unique_ptr<Itdb_iTunesDB, ItdbFree>;

Db Parse(const std::string& dir) {
    GError* err = nullptr;
    Db db(itdb_parse(dir.c_str(), &err));
    if (err) {
        ADD_FAILURE() << "itdb_parse: " << err->message;
        g_error_free(err);
    }
    return db;
}

std::vector<Itdb_Playlist*> Playlists(Itdb_iTunesDB* db) {
    std::vector<Itdb_Playlist*> v;
    for (GList* l = db->playlists; l; l = l->next) v.push_back(static_cast<Itdb_Playlist*>(l->data));
    return v;
}

std::vector<Itdb_Track*> Members(Itdb_Playlist* pl) {
    std::vector<Itdb_Track*> v;
    for (GList* l = pl->members; l; l = l->next) v.push_back(static_cast<Itdb_Track*>(l->data));
    return v;
}

std::optional<std::string> Opt(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

// Where the media file of a track lies in the device folder (":" becomes "/").
std::string MediaPath(const std::string& dir, const Itdb_Track* t) {
    std::string rel = t->ipod_path;
    for (char& c : rel)
        if (c == ':') c = '/';
    return dir + rel;
}

long long FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string Build(const TempDir& dir, const std::string& description) {
    std::string error;
    EXPECT_TRUE(MakeLibraryFrom(dir.path(), description, &error)) << error;
    return error;
}

}  // namespace

struct Shape {
    const char* name;
    unsigned tracks, artists, albums, playlists;
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

class MkLibraryShape : public ::testing::TestWithParam<Shape> {};

// The counts asked for are the counts found, with more albums than artists
// (each album by one artist) and with fewer (albums shared by artists).
TEST_P(MkLibraryShape, GeneratedLibraryHasRequestedCountsAndDistinctMedia) {
    const Shape& s = GetParam();
    TempDir dir;
    std::string error;
    ASSERT_TRUE(MakeLibrary(dir.path(),
                            {"--tracks", std::to_string(s.tracks), "--artists", std::to_string(s.artists), "--albums",
                             std::to_string(s.albums), "--playlists", std::to_string(s.playlists), "--seed", "5",
                             "--min-size", "100", "--max-size", "3000"},
                            &error))
        << error;
    Db db = Parse(dir.path());
    ASSERT_TRUE(db);
    EXPECT_EQ(g_list_length(db->tracks), s.tracks);
    auto pls = Playlists(db.get());
    ASSERT_EQ(pls.size(), s.playlists + 1);
    EXPECT_TRUE(itdb_playlist_is_mpl(pls[0]));
    auto master = Members(pls[0]);
    EXPECT_EQ(master.size(), s.tracks);
    for (size_t i = 1; i < pls.size(); ++i) {
        EXPECT_FALSE(itdb_playlist_is_mpl(pls[i]) || itdb_playlist_is_podcasts(pls[i]));
        EXPECT_EQ(g_list_length(pls[i]->members) > 0, s.tracks > 0);
    }
    std::set<std::string> artists, albums, contents;
    for (Itdb_Track* t : master) {
        ASSERT_TRUE(t->title && t->artist && t->album && t->filetype && t->ipod_path);
        artists.insert(t->artist);
        albums.insert(t->album);
        EXPECT_GE(t->size, 100u);
        EXPECT_LE(t->size, 3000u);
        std::string bytes = ReadFile(MediaPath(dir.path(), t));
        EXPECT_EQ(bytes.size(), t->size) << t->ipod_path;
        contents.insert(bytes);
    }
    EXPECT_EQ(artists.size(), s.artists);
    EXPECT_EQ(albums.size(), s.albums);
    EXPECT_EQ(contents.size(), s.tracks) << "media files must differ from one another";
}

INSTANTIATE_TEST_SUITE_P(Shapes, MkLibraryShape,
                         ::testing::Values(Shape{"MoreAlbums", 300, 7, 20, 4}, Shape{"FewerAlbums", 60, 12, 5, 1},
                                           Shape{"Empty", 0, 0, 0, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MkLibrary, SeedDecidesContent) {
    TempDir a, b, c;
    std::string error;
    for (auto [dir, seed] : {std::pair<const TempDir*, const char*>{&a, "3"}, {&b, "3"}, {&c, "4"}})
        ASSERT_TRUE(MakeLibrary(dir->path(), {"--tracks", "5", "--seed", seed}, &error)) << error;
    Db da = Parse(a.path()), dc = Parse(c.path());
    ASSERT_TRUE(da && dc);
    auto* first = static_cast<Itdb_Track*>(da->tracks->data);
    std::string bytes = ReadFile(MediaPath(a.path(), first));
    EXPECT_EQ(bytes, ReadFile(MediaPath(b.path(), first)));
    auto* other = static_cast<Itdb_Track*>(dc->tracks->data);
    EXPECT_NE(bytes.substr(0, 64), ReadFile(MediaPath(c.path(), other)).substr(0, 64));
}

TEST(MkLibrary, DemoHasEveryFeature) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(MakeLibrary(dir.path(), {"--demo"}, &error)) << error;
    Db db = Parse(dir.path());
    ASSERT_TRUE(db);
    auto pls = Playlists(db.get());
    ASSERT_FALSE(pls.empty());
    ASSERT_TRUE(itdb_playlist_is_mpl(pls[0]));
    auto tracks = Members(pls[0]);
    EXPECT_GE(tracks.size(), 30u);
    EXPECT_LE(tracks.size(), 50u);

    std::set<std::string> artists, albums, types, names;
    bool untitled = false, noArtistAlbum = false, nonAscii = false, rated = false, commented = false,
         composed = false, video = false, duplicateName = false;
    int podcastLists = 0;
    long long total = 0;
    for (Itdb_Track* t : tracks) {
        if (t->artist) artists.insert(t->artist);
        if (t->album) albums.insert(t->album);
        if (t->filetype) types.insert(t->filetype);
        untitled |= !t->title;
        noArtistAlbum |= t->title && !t->artist && !t->album;
        for (const char* s : {t->title, t->artist, t->album})
            for (const char* p = s; p && *p; ++p) nonAscii |= static_cast<unsigned char>(*p) >= 0x80;
        rated |= t->app_rating > 0;
        commented |= t->comment != nullptr;
        composed |= t->composer != nullptr;
        video |= (t->mediatype & ITDB_MEDIATYPE_MOVIE) != 0;
        long long size = FileSize(MediaPath(dir.path(), t));
        EXPECT_EQ(size, t->size) << t->ipod_path;
        EXPECT_GE(size, 400 * 1024);
        EXPECT_LE(size, 4 * 1024 * 1024);
        total += size;
    }
    for (size_t i = 1; i < pls.size(); ++i) {
        podcastLists += itdb_playlist_is_podcasts(pls[i]) ? 1 : 0;
        duplicateName |= !names.insert(pls[i]->name).second;
    }
    EXPECT_GE(artists.size(), 5u);
    EXPECT_GE(albums.size(), 5u);
    EXPECT_TRUE(types.count("MPEG audio file") && types.count("AAC audio file") && types.count("MPEG-4 video file"));
    EXPECT_TRUE(untitled && noArtistAlbum && nonAscii && rated && commented && composed && video);
    EXPECT_TRUE(duplicateName);
    EXPECT_EQ(podcastLists, 1);
    EXPECT_GE(pls.size(), 4u);
    EXPECT_LT(total, 100LL * 1024 * 1024);
}

TEST(MkLibrary, FromKeepsTrackFields) {
    TempDir dir;
    std::string longTitle(300, 'x');
    Build(dir,
          "# every text field, numbers, and hostile texts\n"
          "track title=\"Song%20One\" artist=AC/DC album=.hidden genre=Rock filetype=\"MPEG audio file\" "
          "comment=\"say %22hi%22\" composer=\"Back\\slash\" grouping=.. size=1234 bitrate=320 app_rating=80\n"
          "track title=" + longTitle + " artist=\"Ünïcødé ☃\" size=0 ext=m4a\n"
          "track\n");
    Db db = Parse(dir.path());
    ASSERT_TRUE(db);
    auto t = Members(Playlists(db.get())[0]);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(Opt(t[0]->title), "Song One");
    EXPECT_EQ(Opt(t[0]->artist), "AC/DC");
    EXPECT_EQ(Opt(t[0]->album), ".hidden");
    EXPECT_EQ(Opt(t[0]->genre), "Rock");
    EXPECT_EQ(Opt(t[0]->filetype), "MPEG audio file");
    EXPECT_EQ(Opt(t[0]->comment), "say \"hi\"");
    EXPECT_EQ(Opt(t[0]->composer), "Back\\slash");
    EXPECT_EQ(Opt(t[0]->grouping), "..");
    EXPECT_EQ(t[0]->size, 1234u);
    EXPECT_EQ(t[0]->bitrate, 320);
    EXPECT_EQ(t[0]->app_rating, 80);
    EXPECT_EQ(Opt(t[1]->title), longTitle);
    EXPECT_EQ(Opt(t[1]->artist), "Ünïcødé ☃");
    EXPECT_EQ(t[1]->size, 0u);
    EXPECT_EQ(FileSize(MediaPath(dir.path(), t[1])), 0);
    EXPECT_EQ(std::string(t[1]->ipod_path).substr(std::string(t[1]->ipod_path).size() - 4), ".m4a");
    // Left out means null; the defaults are a 4096-byte .mp3 file.
    for (const char* s : {t[2]->title, t[2]->artist, t[2]->album, t[2]->genre, t[2]->filetype, t[2]->comment,
                          t[2]->composer, t[2]->grouping})
        EXPECT_EQ(s, nullptr);
    EXPECT_EQ(t[2]->size, 4096u);
    EXPECT_EQ(FileSize(MediaPath(dir.path(), t[2])), 4096);
}

// What libgpod's write-then-parse does to distinctions the format can state;
// tests that need the lost ones build them in memory.
TEST(MkLibrary, LibgpodReadsEmptyTrackTextsBackAsNullAndRenumbersIds) {
    TempDir dir;
    Build(dir, "track title= artist= album= genre= filetype= comment= composer= grouping= id=7\ntrack id=7\n");
    Db db = Parse(dir.path());
    ASSERT_TRUE(db);
    auto t = Members(Playlists(db.get())[0]);
    ASSERT_EQ(t.size(), 2u);
    for (const char* s : {t[0]->title, t[0]->artist, t[0]->album, t[0]->genre, t[0]->filetype, t[0]->comment,
                          t[0]->composer, t[0]->grouping})
        EXPECT_EQ(s, nullptr);
    EXPECT_NE(t[0]->id, t[1]->id);
}

TEST(MkLibrary, FromPathsAndMediaFileSizes) {
    TempDir dir;
    Build(dir,
          "track size=100\n"                                        // 1 assigned path, exact size
          "track size=100 file=+10\n"                               // 2 longer
          "track size=100 file=-30\n"                               // 3 shorter
          "track size=100 file=7\n"                                 // 4 given size
          "track size=100 file=none\n"                              // 5 missing
          "track size=100 path=none\n"                              // 6 no ipod_path
          "track size=100 path=:iTunes_Control:Music:F07:NOEXT\n"   // 7 no extension
          "track size=100 ext=\n"                                   // 8 assigned, no extension
          "track size=50 path=:..:..:outside.mp3 file=none\n");     // 9 hostile path, no file
    Db db = Parse(dir.path());
    ASSERT_TRUE(db);
    auto t = Members(Playlists(db.get())[0]);
    ASSERT_EQ(t.size(), 9u);
    const long long expected[] = {100, 110, 70, 7, -1};
    for (int i = 0; i < 5; ++i) {
        ASSERT_NE(t[i]->ipod_path, nullptr);
        EXPECT_EQ(std::string(t[i]->ipod_path).rfind(":iTunes_Control:Music:F", 0), 0u) << t[i]->ipod_path;
        EXPECT_EQ(FileSize(MediaPath(dir.path(), t[i])), expected[i]) << "track " << i + 1;
        EXPECT_EQ(t[i]->size, 100u);
    }
    EXPECT_EQ(t[5]->ipod_path, nullptr);
    EXPECT_EQ(Opt(t[6]->ipod_path), ":iTunes_Control:Music:F07:NOEXT");
    EXPECT_EQ(FileSize(dir / "iTunes_Control/Music/F07/NOEXT"), 100);
    ASSERT_NE(t[7]->ipod_path, nullptr);
    EXPECT_EQ(std::string(t[7]->ipod_path).find('.'), std::string::npos);
    EXPECT_EQ(Opt(t[8]->ipod_path), ":..:..:outside.mp3");
    // Only the database and the media files of tracks 1-4, 7 and 8.
    std::set<std::string> paths;
    for (int i : {0, 1, 2, 3, 6, 7}) paths.insert(std::string(MediaPath("", t[i])).substr(1));
    paths.insert("iTunes_Control/iTunes/iTunesDB");
    std::string tree = ListTree(dir.path());
    std::set<std::string> files;
    for (size_t pos = 0, end; (end = tree.find('\n', pos)) != std::string::npos; pos = end + 1)
        if (tree[end - 1] != '/') files.insert(tree.substr(pos, end - pos));
    EXPECT_EQ(files, paths);
    EXPECT_EQ(tree.find("outside"), std::string::npos);
    EXPECT_EQ(FileSize(dir.path() + "/../outside.mp3"), -1);
}

TEST(MkLibrary, FromPlaylists) {
    TempDir dir;
    Build(dir,
          "playlist name=\"Main playlist\" members=3,1\n"
          "track title=A\ntrack title=B\ntrack title=C\ntrack title=D\n"
          "master name=\"Test Phone\" members=4,2-3\n"
          "playlist name=Dup members=1\n"
          "playlist name=Dup members=2-1\n"
          "playlist name=\n"
          "playlist name=Casts members=4 podcast\n");
    Db db = Parse(dir.path());
    ASSERT_TRUE(db);
    auto pls = Playlists(db.get());
    ASSERT_EQ(pls.size(), 6u);
    auto titles = [](Itdb_Playlist* pl) {
        std::string s;
        for (Itdb_Track* t : Members(pl)) s += t->title;
        return s;
    };
    EXPECT_EQ(g_list_length(db->tracks), 4u);
    EXPECT_TRUE(itdb_playlist_is_mpl(pls[0]));
    EXPECT_EQ(Opt(pls[0]->name), "Test Phone");
    EXPECT_EQ(titles(pls[0]), "DBC");  // track A is in the database but not in the master playlist
    const std::pair<const char*, const char*> rest[] = {
        {"Main playlist", "CA"}, {"Dup", "A"}, {"Dup", "BA"}, {"", ""}, {"Casts", "D"}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(Opt(pls[i + 1]->name), rest[i].first);
        EXPECT_EQ(titles(pls[i + 1]), rest[i].second);
        EXPECT_FALSE(itdb_playlist_is_mpl(pls[i + 1]));
        EXPECT_EQ(itdb_playlist_is_podcasts(pls[i + 1]) != 0, i == 4) << i;
    }
}

TEST(MkLibrary, DefaultMasterHoldsEveryTrack) {
    TempDir dir;
    Build(dir, "track title=A\ntrack title=B\n");
    Db db = Parse(dir.path());
    ASSERT_TRUE(db);
    auto pls = Playlists(db.get());
    ASSERT_EQ(pls.size(), 1u);
    EXPECT_EQ(Opt(pls[0]->name), "iPhone");
    EXPECT_EQ(g_list_length(pls[0]->members), 2u);
}

struct Refusal {
    const char* name;
    std::vector<std::string> args;  // used when description is null
    const char* description;
    const char* message;  // part of the tool's output
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class MkLibraryRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(MkLibraryRefuses, WithAMessageAndNoDatabase) {
    const Refusal& r = GetParam();
    TempDir dir;
    std::string error;
    bool ok = r.description ? MakeLibraryFrom(dir.path(), r.description, &error)
                            : MakeLibrary(dir.path(), r.args, &error);
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(r.message), std::string::npos) << error;
    EXPECT_FALSE(PathExists(dir / "iTunes_Control/iTunes/iTunesDB"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MkLibraryRefuses,
    ::testing::Values(
        Refusal{"InvalidUtf8", {}, "track title=ok\ntrack artist=bad%FF\n", "track 2: artist is not valid UTF-8"},
        Refusal{"InvalidUtf8InName", {}, "track\nplaylist name=%C3\n", "not valid UTF-8"},
        Refusal{"NulByte", {}, "track title=a%00b\n", "NUL"},
        Refusal{"NamelessMaster", {}, "track\nmaster\n", "master playlist has no name"},
        Refusal{"NamelessPlaylist", {}, "track\nplaylist members=1\n", "playlist 1 has no name"},
        Refusal{"PathLeavesFolder", {}, "track path=:..:x.mp3\n", "give it file=none"},
        Refusal{"UnknownKey", {}, "track\ntrack titel=x\n", "line 2: track: unknown key titel"},
        Refusal{"UnknownKind", {}, "song title=x\n", "line 1: unknown line kind"},
        Refusal{"BadNumber", {}, "track size=12k\n", "line 1: track: size=12k"},
        Refusal{"TooBigRating", {}, "track app_rating=256\n", "app_rating=256"},
        Refusal{"ShorterThanNothing", {}, "track size=5 file=-6\n", "shorter than 0"},
        Refusal{"MemberOutOfRange", {}, "track\nplaylist name=p members=2\n", "line 2: members: \"2\""},
        Refusal{"TwiceGiven", {}, "track title=a title=b\n", "title given twice"},
        Refusal{"Unterminated", {}, "track title=\"abc\n", "unterminated quote"},
        Refusal{"BadEscape", {}, "track title=%G1\n", "bad %HH escape"},
        Refusal{"SecondMaster", {}, "master name=a\nmaster name=b\n", "line 2: a second master line"},
        Refusal{"NoMode", {"--seed", "2"}, nullptr, "choose exactly one"},
        Refusal{"TwoModes", {"--demo", "--tracks", "3"}, nullptr, "choose exactly one"},
        Refusal{"ShapeWithoutTracks", {"--demo", "--artists", "3"}, nullptr, "go with --tracks"},
        Refusal{"MoreArtistsThanTracks", {"--tracks", "3", "--artists", "4"}, nullptr, "more artists"},
        Refusal{"MinAboveMax", {"--tracks", "3", "--min-size", "9", "--max-size", "8"}, nullptr, "--min-size"},
        Refusal{"NotANumber", {"--tracks", "-3"}, nullptr, "not a number"},
        Refusal{"UnknownOption", {"--demo", "--colour"}, nullptr, "unknown or incomplete option --colour"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MkLibrary, RefusesAFolderThatHoldsADeviceAlready) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(MakeLibrary(dir.path(), {"--tracks", "2"}, &error)) << error;
    std::string before = ListTree(dir.path());
    EXPECT_FALSE(MakeLibrary(dir.path(), {"--tracks", "3"}, &error));
    EXPECT_NE(error.find("exists already"), std::string::npos) << error;
    EXPECT_EQ(ListTree(dir.path()), before);
}

TEST(MkLibrary, ArtworkDbAndExtraDatabaseNames) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(MakeLibrary(dir.path(), {"--tracks", "4", "--artworkdb", "--extra-dbnames"}, &error)) << error;
    Db db = Parse(dir.path());
    ASSERT_TRUE(db);
    EXPECT_EQ(g_list_length(db->tracks), 4u);

    std::string artwork = ReadFile(dir / "iTunes_Control/Artwork/ArtworkDB");
    ASSERT_GE(artwork.size(), 0x84u);
    EXPECT_EQ(artwork.substr(0, 4), "mhfd");

    std::string dbBytes = ReadFile(dir / "iTunes_Control/iTunes/iTunesDB");
    EXPECT_EQ(ReadFile(dir / "iTunes_Control/iTunes/iTunesDB.bak"), dbBytes);
    EXPECT_EQ(FileSize(dir / "iTunes_Control/iTunesDBx/blocks.bin"), 25000);
    EXPECT_GT(FileSize(dir / "iTunes_Control/iTunes/itunesdb"), 0);

    // Without the options none of them is there.
    TempDir plain;
    ASSERT_TRUE(MakeLibrary(plain.path(), {"--tracks", "4", "--no-media"}, &error)) << error;
    EXPECT_EQ(ListTree(plain.path()), "iTunes_Control/\niTunes_Control/iTunes/\niTunes_Control/iTunes/iTunesDB\n");
}
