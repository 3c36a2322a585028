#include "library/columns.h"
#include "library/tracks.h"
#include "settings/uisetting.h"
#include "tests/support/memlibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

class Tracks : public ::testing::Test {
protected:
    void SetUp() override {
        _init_uisetting(&g_ui);
        for (int& d : g_ColSortFlags) d = 0;
    }
    MemLibrary lib;
};

long Item(const Itdb_Track* t) {
    return reinterpret_cast<long>(t);
}

std::vector<std::string> Titles(const std::vector<TrackRow>& rows) {
    std::vector<std::string> out;
    for (const TrackRow& r : rows) out.push_back(r.track ? r.track->title : "(none)");
    return out;
}

}  // namespace

TEST_F(Tracks, CellTexts) {
    Itdb_Track* t = lib.Track("Song \xC3\xA9", "Artist", "Album", "MPEG audio file");
    t->size = 5000000;
    t->bitrate = 1411;
    t->id = 42;
    t->app_rating = 60;
    t->comment = g_strdup("note");
    Itdb_Track* bare = lib.Track("Bare");
    bare->size = 3000000000u;

    std::wstring full[COLUMN_COUNT] = {L"Song \u00E9", L"4.77M", L"Artist", L"Album", L"", L"MPEG audio file",
                                       L"note", L"1,411 kbit/s", L"", L"", L"42", L"\u2605\u2605\u2605\u2606\u2606"};
    for (int key = 0; key < COLUMN_COUNT; ++key) EXPECT_EQ(CellText(t, key), full[key]) << key;
    // Null strings, no bit rate and no rating give empty cells; a size past
    // 2 GiB is not shown negative.
    for (int key : {2, 3, 4, 5, 6, 7, 8, 9, 11}) EXPECT_EQ(CellText(bare, key), L"") << key;
    EXPECT_EQ(CellText(bare, 1), L"2861.02M");
    EXPECT_EQ(CellText(nullptr, 0), L"");
}

TEST_F(Tracks, CompareChars) {
    std::string a64x = std::string(64, 'a') + "x", a64y = std::string(64, 'a') + "y";
    struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {nullptr, nullptr, 0},
        {nullptr, "", 1},
        {"", nullptr, -1},
        {"abc", "abd", -1},
        {"b", "a", 1},
        {"Abc", "abc", -1},  // byte-wise: upper case first
        {"", "a", -1},
        {a64x.c_str(), a64y.c_str(), 0},
    };
    for (auto& c : cases) {
        int r = CompareChars(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
    }
    EXPECT_EQ(CompareUInt(0xFFFFFFFFu, 1), 1);
    EXPECT_EQ(CompareUInt(1, 2), -1);
    EXPECT_EQ(CompareUInt(7, 7), 0);
}

TEST_F(Tracks, CompareTrackInfoAppliesTheDirection) {
    Itdb_Track* small = lib.Track("a");
    Itdb_Track* big = lib.Track("b");
    small->size = 1;
    big->size = 2;
    EXPECT_EQ(CompareTrackInfo(Item(small), Item(big), 1), 0);  // not sorted yet
    g_ColSortFlags[1] = 1;
    EXPECT_EQ(CompareTrackInfo(Item(small), Item(big), 1), -1);
    g_ColSortFlags[1] = -1;
    EXPECT_EQ(CompareTrackInfo(Item(small), Item(big), 1), 1);
    // A missing track goes first whatever the direction.
    EXPECT_EQ(CompareTrackInfo(0, Item(big), 1), -1);
    EXPECT_EQ(CompareTrackInfo(Item(big), 0, 1), 1);
    EXPECT_EQ(CompareTrackInfo(0, 0, 1), 0);
    EXPECT_EQ(CompareTrackInfo(Item(small), Item(big), 12), 0);
    EXPECT_EQ(CompareTrackInfo(Item(small), Item(big), -1), 0);
}

TEST_F(Tracks, SortDirectionToggles) {
    EXPECT_EQ(ToggleSortDirection(1), 1);
    EXPECT_EQ(ToggleSortDirection(1), -1);
    EXPECT_EQ(ToggleSortDirection(1), 1);
    EXPECT_EQ(ToggleSortDirection(0), 1);
    ResetSortDirections();
    EXPECT_EQ(g_ColSortFlags[1], 0);
    EXPECT_EQ(g_ColSortFlags[0], 1);  // Title keeps its direction
    EXPECT_EQ(ToggleSortDirection(1), 1);
}

TEST_F(Tracks, SortBySizeBothWays) {
    std::vector<TrackRow> rows;
    const char* titles[] = {"m", "s", "l"};
    unsigned sizes[] = {2000, 10, 3000000000u};
    for (int i = 0; i < 3; ++i) {
        Itdb_Track* t = lib.Track(titles[i]);
        t->size = sizes[i];
        rows.push_back(TrackRow{t, i % 2 == 1});
    }
    std::vector<char> marks = {1, 0, 0};
    ToggleSortDirection(1);
    SortRows(rows, &marks, 1);
    EXPECT_EQ(Titles(rows), (std::vector<std::string>{"s", "m", "l"}));
    // Shading and selection travel with their rows.
    EXPECT_TRUE(rows[0].shaded);
    EXPECT_EQ(marks, (std::vector<char>{0, 1, 0}));
    ToggleSortDirection(1);
    SortRows(rows, &marks, 1);
    EXPECT_EQ(Titles(rows), (std::vector<std::string>{"l", "m", "s"}));
    ToggleSortDirection(1);
    SortRows(rows, &marks, 1);
    EXPECT_EQ(Titles(rows), (std::vector<std::string>{"s", "m", "l"}));
}

TEST_F(Tracks, NullTextsSortLastAscendingAndFirstDescending) {
    std::vector<TrackRow> rows = {{lib.Track("1", nullptr), false},
                                  {lib.Track("2", "Beta"), false},
                                  {lib.Track("3", ""), false},
                                  {lib.Track("4", "Alpha"), false}};
    ToggleSortDirection(2);
    SortRows(rows, nullptr, 2);
    EXPECT_EQ(Titles(rows), (std::vector<std::string>{"3", "4", "2", "1"}));
    ToggleSortDirection(2);
    SortRows(rows, nullptr, 2);
    EXPECT_EQ(Titles(rows), (std::vector<std::string>{"1", "2", "4", "3"}));
}

TEST_F(Tracks, TitlesEqualInTheirFirst64BytesKeepTheirOrder) {
    std::string prefix(64, 't');
    std::string later = prefix + "a", earlier = prefix + "b";
    Itdb_Track* first = lib.Track(earlier.c_str());
    Itdb_Track* second = lib.Track(later.c_str());
    std::vector<TrackRow> rows = {{first, false}, {second, true}};
    ToggleSortDirection(0);
    SortRows(rows, nullptr, 0);
    EXPECT_EQ(rows[0].track, first);
    ToggleSortDirection(0);
    SortRows(rows, nullptr, 0);
    EXPECT_EQ(rows[0].track, first);
}

TEST_F(Tracks, HiddenColumnsMoveTheOthersUp) {
    g_ui.col_size = 0;
    EXPECT_EQ(ColumnKeyAt(0), 0);
    EXPECT_EQ(ColumnKeyAt(1), 2);  // Artist
    g_ui.col_artist = 0;
    EXPECT_EQ(ColumnKeyAt(1), 3);  // Album
    g_ui.col_rating = 2;           // any non-zero word shows its column
    EXPECT_TRUE(ColumnVisible(11));
}

// The spare width of a wide list goes to the columns that stretch (Title,
// Artist and Album in the table), in proportion, to the last pixel; a list
// too narrow for its columns scrolls instead of squeezing them.
TEST(ColumnFit, SpareWidthGoesToTheStretchingColumns) {
    const std::vector<int> widths = {150, 120, 100, 100, 64};
    const std::vector<char> stretch = {1, 0, 1, 1, 0};
    struct {
        const char* name;
        int available;
        std::vector<int> fitted;
    } cases[] = {
        {"no spare", 534, {150, 120, 100, 100, 64}},
        {"narrower than the columns", 300, {150, 120, 100, 100, 64}},
        {"350 spare, 3:2:2", 884, {300, 120, 200, 200, 64}},
        {"a spare that does not divide", 535, {150, 120, 100, 101, 64}},
        {"maximised at 1920", 1890, {731, 120, 487, 488, 64}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> fitted = FitColumnWidths(widths, stretch, c.available);
        EXPECT_EQ(fitted, c.fitted);
        int total = 0;
        for (int w : fitted) total += w;
        EXPECT_EQ(total, std::max(c.available, 534));
    }
    // None that stretches (the user set their widths): all keep theirs.
    EXPECT_EQ(FitColumnWidths(widths, {0, 0, 0, 0, 0}, 2000), widths);
    EXPECT_EQ(FitColumnWidths(widths, {}, 2000), widths);
    // The table: Title, Artist and Album stretch, the others keep theirs.
    std::vector<std::wstring> stretching;
    for (const ColumnDef& c : g_columns)
        if (c.stretches) stretching.push_back(c.title);
    EXPECT_EQ(stretching, (std::vector<std::wstring>{L"Title", L"Artist", L"Album"}));
}
