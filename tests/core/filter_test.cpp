#include "library/filter.h"
#include "library/flat_table.h"
#include "settings/uisetting.h"
#include "tests/support/memlibrary.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

// Records what a rebuild or a filter hands to the window.
struct Recorder : BrowserSink {
    bool hasMaster = false;
    std::wstring master;
    PaneEntries panes[PANE_COUNT];
    std::vector<Itdb_Track*> rows;
    std::vector<int> gauge;

    void MasterName(const std::wstring& name) override {
        hasMaster = true;
        master = name;
    }
    void UniqueAdd(Pane pane, const std::wstring& text) override { panes[pane].UniqueAdd(text); }
    void AppendPlaylist(const std::wstring& name) override { panes[PANE_PLAYLIST].Append(name); }
    void AddRow(Itdb_Track* track) override { rows.push_back(track); }
    void Gauge(int value) override { gauge.push_back(value); }
};

class Filter : public ::testing::Test {
protected:
    void SetUp() override {
        _init_uisetting(&g_ui);
        ui = g_ui;
    }

    // Rebuilds from the library; the panes then start on entry 0.
    void Rebuild() {
        built = Recorder();
        index.Rebuild(lib.db(), built);
        for (int p = 0; p < PANE_COUNT; ++p) {
            offered[p] = built.panes[p].Items();
            Select(static_cast<Pane>(p), 0);
        }
    }
    void Select(Pane pane, int entry) {
        selection[pane] = PaneSelection{entry, offered[pane][static_cast<size_t>(entry)]};
    }
    void Select(Pane pane, const wchar_t* text) {
        auto it = std::find(offered[pane].begin(), offered[pane].end(), std::wstring(text));
        ASSERT_NE(it, offered[pane].end()) << "no entry for that text";
        Select(pane, static_cast<int>(it - offered[pane].begin()));
    }
    // The rows for the selections as they are: no pane is worked out anew.
    std::vector<Itdb_Track*> Rows() {
        Narrowed n;
        index.Narrow(lib.db(), selection, PANE_MEDIATYPE, ui, n);
        return n.rows;
    }
    // A choice in `pane` (`text`, or the one it has for null): the panes
    // after it are worked out anew, and the selection follows them.
    Narrowed Choose(Pane pane, const wchar_t* text) {
        if (text) Select(pane, text);
        Narrowed n;
        index.Narrow(lib.db(), selection, pane, ui, n);
        for (int p = pane + 1; p < PANE_COUNT; ++p) {
            offered[p] = {g_paneAllText[p]};
            for (int id : n.entries[p]) offered[p].push_back(index.PaneText(static_cast<Pane>(p), id));
            const int at = n.selected[p];
            selection[p] = PaneSelection{at, at >= 0 ? offered[p][static_cast<size_t>(at)] : std::wstring()};
        }
        return n;
    }
    std::vector<std::wstring> Pane_(Pane pane) const { return built.panes[pane].Items(); }

    MemLibrary lib;
    LibraryIndex index;
    Recorder built;
    std::vector<std::wstring> offered[PANE_COUNT];  // what each pane offers now
    PaneSelection selection[PANE_COUNT];
    UI_SETTING ui;
};

typedef std::vector<std::wstring> Texts;
typedef std::vector<Itdb_Track*> Tracks;

}  // namespace

TEST_F(Filter, RebuildFillsPanesAndRowsFromTheMasterPlaylist) {
    Itdb_Track* a = lib.Track("A", "Zed", "One", "MPEG audio file");
    Itdb_Track* b = lib.Track("B", "Amy", "Two", "AAC audio file");
    Itdb_Track* c = lib.Track("C", "Zed", "One", "MPEG audio file");
    Itdb_Track* untitled = lib.Track(nullptr, "Untitled artist", "Three");
    lib.Playlist("Mix");
    lib.Playlist("Podcasts", true);
    lib.Playlist("Mix");
    lib.Playlist(nullptr);
    Rebuild();

    EXPECT_TRUE(built.hasMaster);
    EXPECT_EQ(built.master, L"iPod");
    EXPECT_EQ(Pane_(PANE_PLAYLIST), (Texts{L"Main playlist", L"Mix", L"Mix"}));
    EXPECT_EQ(Pane_(PANE_ARTIST), (Texts{L"All artists", L"Zed", L"Amy", L"Untitled artist"}));
    EXPECT_EQ(Pane_(PANE_ALBUM), (Texts{L"All albums", L"One", L"Two", L"Three"}));
    EXPECT_EQ(Pane_(PANE_MEDIATYPE), (Texts{L"All media types", L"MPEG audio file", L"AAC audio file"}));
    // A track without a title is listed like any other.
    EXPECT_EQ(built.rows, (Tracks{a, b, c, untitled}));
    EXPECT_EQ(built.gauge, (std::vector<int>{0, 25, 50, 75, 0}));
    EXPECT_EQ(Rows(), (Tracks{a, b, c, untitled}));
    Select(PANE_ARTIST, L"Untitled artist");
    EXPECT_EQ(Rows(), (Tracks{untitled}));
}

TEST_F(Filter, GaugeMovesThroughEveryPercentOnce) {
    for (int i = 0; i < 250; ++i) lib.Track("t");
    Rebuild();
    ASSERT_EQ(built.gauge.size(), 101u);
    for (int v = 0; v < 100; ++v) EXPECT_EQ(built.gauge[static_cast<size_t>(v)], v);
    EXPECT_EQ(built.gauge.back(), 0);
}

TEST_F(Filter, EmptyOrNamelessMasterPlaylist) {
    Rebuild();
    EXPECT_EQ(Pane_(PANE_ARTIST), (Texts{L"All artists"}));
    EXPECT_TRUE(built.rows.empty());
    EXPECT_EQ(built.gauge, (std::vector<int>{0}));

    MemLibrary nameless(nullptr);
    nameless.Track("T", "Artist");
    nameless.Playlist("Mix");
    Recorder r;
    index.Rebuild(nameless.db(), r);
    EXPECT_FALSE(r.hasMaster);
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(r.panes[PANE_ARTIST].Items(), (Texts{L"All artists"}));
    EXPECT_EQ(r.panes[PANE_PLAYLIST].Items(), (Texts{L"Main playlist", L"Mix"}));
}

TEST_F(Filter, NullDatabaseAddsNothing) {
    Recorder r;
    index.Rebuild(nullptr, r);
    EXPECT_TRUE(r.panes[PANE_ARTIST].Items().empty());
    EXPECT_TRUE(r.rows.empty());
    EXPECT_TRUE(r.gauge.empty());
    Narrowed n;
    n.rows.push_back(nullptr);
    index.Narrow(nullptr, selection, PANE_PLAYLIST, ui, n);
    EXPECT_TRUE(n.rows.empty());
    for (int p = 0; p < PANE_COUNT; ++p) EXPECT_FALSE(n.refilled[p]);
}

TEST_F(Filter, ArtistSelection) {
    Itdb_Track* zed = lib.Track("1", "Zed");
    Itdb_Track* none = lib.Track("2", nullptr);
    Itdb_Track* empty = lib.Track("3", "");
    Itdb_Track* zed2 = lib.Track("4", "Zed");
    Itdb_Track* upper = lib.Track("5", "ZED");
    Rebuild();
    EXPECT_EQ(Pane_(PANE_ARTIST), (Texts{L"All artists", L"Zed", L"", L"ZED"}));

    Select(PANE_ARTIST, L"Zed");
    EXPECT_EQ(Rows(), (Tracks{zed, zed2}));
    Select(PANE_ARTIST, L"");
    EXPECT_EQ(Rows(), (Tracks{empty}));
    Select(PANE_ARTIST, 0);
    EXPECT_EQ(Rows(), (Tracks{zed, none, empty, zed2, upper}));
}

TEST_F(Filter, HiddenPaneKeepsItsSelection) {
    Itdb_Track* zed = lib.Track("1", "Zed", "One", "MP3");
    lib.Track("2", nullptr, "One", "MP3");
    Itdb_Track* amy = lib.Track("3", "Amy", "One", "MP3");
    Rebuild();
    Select(PANE_ARTIST, L"Zed");
    ui.filter_artist = 0;
    EXPECT_EQ(Rows(), (Tracks{zed, amy}));
    // A word other than 0 keeps the test even though the pane is not shown.
    ui.filter_artist = 2;
    EXPECT_EQ(Rows(), (Tracks{zed}));
}

TEST_F(Filter, AlbumAndMediaTypeTestsCombine) {
    Itdb_Track* a = lib.Track("1", "X", "One", "MP3");
    lib.Track("2", "X", "Two", "MP3");
    lib.Track("3", "X", "One", "AAC");
    lib.Track("4", "X", nullptr, nullptr);
    Rebuild();
    Select(PANE_ALBUM, L"One");
    Select(PANE_MEDIATYPE, L"MP3");
    EXPECT_EQ(Rows(), (Tracks{a}));
    Select(PANE_ALBUM, L"Two");
    Select(PANE_MEDIATYPE, L"AAC");
    EXPECT_TRUE(Rows().empty());
}

TEST_F(Filter, PlaylistSelection) {
    Itdb_Track* a = lib.Track("A", "Zed");
    Itdb_Track* b = lib.Track("B", "Amy");
    Itdb_Track* c = lib.Track("C", "Zed");
    Itdb_Playlist* mix1 = lib.Playlist("Mix");
    lib.Add(mix1, c);
    lib.Add(mix1, a);
    Itdb_Playlist* mix2 = lib.Playlist("Mix");
    lib.Add(mix2, b);
    Itdb_Playlist* pods = lib.Playlist("Mix", true);
    lib.Add(pods, a);
    Itdb_Playlist* named = lib.Playlist("Main playlist");
    lib.Add(named, b);
    Rebuild();
    EXPECT_EQ(Pane_(PANE_PLAYLIST), (Texts{L"Main playlist", L"Mix", L"Mix", L"Main playlist"}));

    // A name given twice lists both playlists in turn; podcasts never.
    Select(PANE_PLAYLIST, 1);
    EXPECT_EQ(Rows(), (Tracks{c, a, b}));
    // Entry 0 also takes in a user playlist named like it; its own entry
    // lists it alone.
    Select(PANE_PLAYLIST, 0);
    EXPECT_EQ(Rows(), (Tracks{a, b, c, b}));
    Select(PANE_PLAYLIST, 3);
    EXPECT_EQ(Rows(), (Tracks{b}));
    // A playlist and an artist: that playlist's tracks by that artist; the
    // Artist pane still offers every artist of the master playlist.
    Select(PANE_PLAYLIST, 1);
    Select(PANE_ARTIST, L"Amy");
    EXPECT_EQ(Rows(), (Tracks{b}));
}

TEST_F(Filter, PaneWithoutSelectionRestrictsToEmptyText) {
    Itdb_Track* named = lib.Track("1", "Zed");
    Itdb_Track* noArtist = lib.LooseTrack("2", "");  // only in a user playlist
    Itdb_Playlist* mix = lib.Playlist("Mix");
    lib.Add(mix, named);
    lib.Add(mix, noArtist);
    Rebuild();
    selection[PANE_ARTIST] = PaneSelection{-1, L""};
    Select(PANE_PLAYLIST, 1);
    EXPECT_EQ(Rows(), (Tracks{noArtist}));
    selection[PANE_PLAYLIST] = PaneSelection{-1, L""};
    EXPECT_TRUE(Rows().empty());
}

TEST_F(Filter, TextsCompareAsShown) {
    // An artist literally named like entry 0 is not added again and counts as
    // "All artists"; strings that convert to the same text are one entry.
    Itdb_Track* all = lib.Track("1", "All artists");
    Itdb_Track* bad1 = lib.Track("2", "a\xFF");
    Itdb_Track* bad2 = lib.Track("3", "a\xFE");
    Rebuild();
    EXPECT_EQ(Pane_(PANE_ARTIST), (Texts{L"All artists", L"a\uFFFD"}));
    Select(PANE_ARTIST, 1);
    EXPECT_EQ(Rows(), (Tracks{bad1, bad2}));
    Select(PANE_ARTIST, 0);
    EXPECT_EQ(Rows().size(), 3u);
    (void)all;
}

// A query works out the tracks' texts as they come in, in their own order
// and in pieces, before the rebuild: the panes, rows and filters are those
// of a plain rebuild, whatever was prepared, and another database's texts
// are forgotten.
TEST_F(Filter, TextsPreparedAheadChangeNothing) {
    Itdb_Track* a = lib.Track("A", "Zed", "One", "MPEG audio file");
    Itdb_Track* b = lib.Track("B", "Amy", "Two", "AAC audio file");
    Itdb_Track* c = lib.Track("C", "Zed", "Three", "MPEG audio file");
    Itdb_Track* loose = lib.LooseTrack("D", "Bob");  // only in a user playlist
    lib.Add(lib.Playlist("Mix"), loose);
    Rebuild();
    const Recorder plain = built;
    Select(PANE_ARTIST, L"Zed");
    const Tracks zed = Rows();

    MemLibrary other;
    Itdb_Track* elsewhere = other.Track("E", "Eve", "Four");
    const struct {
        const char* name;
        std::vector<Itdb_Track*> first, then;
    } cases[] = {
        {"loose track and last track first", {loose, c}, {b, a}},
        {"one piece", {a, b, c, loose}, {}},
        {"part of the tracks", {b}, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        index = LibraryIndex();
        index.Prepare(other.db(), &elsewhere, 1);
        index.Prepare(lib.db(), k.first.data(), k.first.size());
        index.Prepare(lib.db(), k.then.data(), k.then.size());
        Rebuild();
        for (int p = 0; p < PANE_COUNT; ++p) EXPECT_EQ(built.panes[p].Items(), plain.panes[p].Items()) << p;
        EXPECT_EQ(built.rows, plain.rows);
        Select(PANE_ARTIST, L"Zed");
        EXPECT_EQ(Rows(), zed);
        Select(PANE_ARTIST, 0);
        Select(PANE_PLAYLIST, 1);
        Select(PANE_ARTIST, L"Zed");
        EXPECT_TRUE(Rows().empty());
    }
    EXPECT_EQ(zed, (Tracks{a, c}));
}

// Each pane offers what the panes before it let through, in order of first
// appearance; a choice still offered is kept (at its new place), one no
// longer offered falls back to entry 0; the panes before the chosen one are
// left alone.
TEST_F(Filter, PanesNarrowTheOnesAfterThem) {
    Itdb_Track* a = lib.Track("1", "Zed", "One", "MP3");
    Itdb_Track* b = lib.Track("2", "Amy", "Two", "AAC");
    Itdb_Track* c = lib.Track("3", "Zed", "Three", "AAC");
    Itdb_Track* d = lib.Track("4", "Bob", "One", "MP3");
    Itdb_Track* e = lib.Track("5", nullptr, "Four", "MP3");
    Itdb_Playlist* mix = lib.Playlist("Mix");
    lib.Add(mix, c);
    lib.Add(mix, b);
    Itdb_Track* loose = lib.LooseTrack("6", "Eve");  // only in the playlist
    lib.Add(mix, loose);
    Rebuild();

    Narrowed n = Choose(PANE_ARTIST, L"Zed");
    EXPECT_FALSE(n.refilled[PANE_PLAYLIST] || n.refilled[PANE_ARTIST]);
    EXPECT_EQ(offered[PANE_ALBUM], (Texts{L"All albums", L"One", L"Three"}));
    EXPECT_EQ(offered[PANE_MEDIATYPE], (Texts{L"All media types", L"MP3", L"AAC"}));
    EXPECT_EQ(n.rows, (Tracks{a, c}));

    // Album "Three", then an artist without it: back to all albums.
    n = Choose(PANE_ALBUM, L"Three");
    EXPECT_EQ(offered[PANE_MEDIATYPE], (Texts{L"All media types", L"AAC"}));
    EXPECT_EQ(n.rows, (Tracks{c}));
    n = Choose(PANE_ARTIST, L"Bob");
    EXPECT_EQ(n.selected[PANE_ALBUM], 0);
    EXPECT_EQ(offered[PANE_ALBUM], (Texts{L"All albums", L"One"}));
    EXPECT_EQ(n.rows, (Tracks{d}));

    // A media type kept at its new place when the artist changes.
    n = Choose(PANE_MEDIATYPE, L"MP3");
    n = Choose(PANE_ARTIST, L"Zed");
    EXPECT_EQ(n.selected[PANE_MEDIATYPE], 1);
    EXPECT_EQ(n.rows, (Tracks{a}));
    n = Choose(PANE_ARTIST, L"All artists");
    EXPECT_EQ(offered[PANE_MEDIATYPE], (Texts{L"All media types", L"MP3", L"AAC"}));
    EXPECT_EQ(n.rows, (Tracks{a, d, e}));

    // A playlist narrows the artists (its own tracks' included, a null one
    // not), and the artist chosen before stays while the playlist has it.
    Choose(PANE_MEDIATYPE, L"All media types");
    Choose(PANE_ARTIST, L"Zed");
    n = Choose(PANE_PLAYLIST, L"Mix");
    EXPECT_EQ(offered[PANE_ARTIST], (Texts{L"All artists", L"Zed", L"Amy", L"Eve"}));
    EXPECT_EQ(n.selected[PANE_ARTIST], 1);
    EXPECT_EQ(n.rows, (Tracks{c}));
    n = Choose(PANE_ARTIST, L"Eve");
    EXPECT_EQ(offered[PANE_ALBUM], (Texts{L"All albums"}));
    EXPECT_EQ(n.rows, (Tracks{loose}));
    n = Choose(PANE_PLAYLIST, L"Main playlist");
    EXPECT_EQ(n.selected[PANE_ARTIST], 0);
    EXPECT_EQ(offered[PANE_ARTIST], (Texts{L"All artists", L"Zed", L"Amy", L"Bob"}));
    EXPECT_EQ(n.rows, (Tracks{a, b, c, d, e}));
}

// A hidden pane still narrows the ones after it by its test (any value),
// and a pane without a choice keeps none (the empty text).
TEST_F(Filter, HiddenPanesAndPanesWithoutAChoiceNarrowByTheirTests) {
    Itdb_Track* a = lib.Track("1", "Zed", "One");
    lib.Track("2", nullptr, "Two");
    Itdb_Track* c = lib.Track("3", "Amy", "Three");
    Itdb_Track* d = lib.Track("4", "", "Four");
    Rebuild();
    Choose(PANE_ARTIST, L"Zed");
    ui.filter_artist = 0;
    Narrowed n = Choose(PANE_PLAYLIST, nullptr);
    EXPECT_EQ(n.selected[PANE_ARTIST], 1);
    EXPECT_EQ(offered[PANE_ALBUM], (Texts{L"All albums", L"One", L"Three", L"Four"}));
    EXPECT_EQ(n.rows, (Tracks{a, c, d}));

    ui.filter_artist = 1;
    selection[PANE_ARTIST] = PaneSelection{-1, L""};
    n = Choose(PANE_PLAYLIST, nullptr);
    EXPECT_EQ(n.selected[PANE_ARTIST], -1);
    EXPECT_EQ(offered[PANE_ALBUM], (Texts{L"All albums", L"Four"}));
    EXPECT_EQ(n.rows, (Tracks{d}));
}

TEST_F(Filter, PaneEntriesFindTheFirstOfDuplicates) {
    PaneEntries e;
    EXPECT_EQ(e.UniqueAdd(L"x"), 0);
    EXPECT_EQ(e.Append(L"y"), 1);
    EXPECT_EQ(e.Append(L"y"), 2);
    EXPECT_EQ(e.UniqueAdd(L"y"), 1);
    EXPECT_EQ(e.UniqueAdd(L"Y"), 3);
    EXPECT_EQ(e.Find(L"z"), -1);
    e.Clear();
    EXPECT_EQ(e.UniqueAdd(L"y"), 0);
}

TEST(FlatTable, KeepsEveryKeyThroughGrowthAndTellsAbsentOnes) {
    // Thousands of keys force several regrowths; texts that share a prefix
    // and pointers that lie close together are where a table clusters.
    std::vector<std::string> texts;
    for (int i = 0; i < 5000; ++i) texts.push_back("Artist " + std::to_string(i));
    std::vector<int> cells(5000);
    FlatTable<std::string_view, int> byText;
    FlatTable<const int*, int, PointerHash> byAddress;
    for (int i = 0; i < 5000; ++i) {
        EXPECT_TRUE(byText.insert(texts[i], i).second);
        EXPECT_TRUE(byAddress.insert(&cells[i], i).second);
    }
    // A second insert of a key keeps the first value.
    EXPECT_FALSE(byText.insert("Artist 7", -1).second);
    EXPECT_EQ(*byText.insert("Artist 7", -1).first, 7);
    for (int i = 0; i < 5000; ++i) {
        // Found by equal bytes elsewhere in memory, not by the same pointer.
        const std::string copy = texts[i];
        ASSERT_NE(byText.find(copy), nullptr) << i;
        EXPECT_EQ(*byText.find(copy), i);
        ASSERT_NE(byAddress.find(&cells[i]), nullptr) << i;
        EXPECT_EQ(*byAddress.find(&cells[i]), i);
    }
    EXPECT_EQ(byText.size(), 5000u);
    EXPECT_EQ(byText.find("Artist 5000"), nullptr);
    EXPECT_EQ(byText.find(""), nullptr);
    int other = 0;
    EXPECT_EQ(byAddress.find(&other), nullptr);
    byText.clear();
    EXPECT_EQ(byText.find("Artist 1"), nullptr);
    EXPECT_TRUE(byText.insert("Artist 1", 1).second);
}
