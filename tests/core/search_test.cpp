/*
 * Checks track search and the one-line selection summary against small in-memory libraries. In the
 * search tests a track is first given a slot by the index; a query split into words is then
 * matched against an array of slots, and the answer comes back as one flag per slot, in the same
 * order. The summary tests compare whole strings, first from plain numbers and then from table
 * rows with a parallel list of selection flags.
 */
#include "library/search.h"
#include "library/summary.h"
#include "library/tracks.h"
#include "tests/support/memlibrary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A track with every field the search looks in, and two it does not.
struct Fields {
    // The cases below fill these fields by position, so reordering them would silently move text
    // into another field. The title has no default: a case without one has to pass nullptr.
    const char* title;
    const char* artist = nullptr;
    const char* albumartist = nullptr;
    const char* album = nullptr;
    const char* genre = nullptr;
    const char* composer = nullptr;
    const char* comment = nullptr;
};

// The extra strings are made with g_strdup because the track owns them and releases them with
// GLib. A field the case left out stays null, since g_strdup returns null for null.
Itdb_Track* Add(MemLibrary& lib, const Fields& f) {
    Itdb_Track* t = lib.Track(f.title, f.artist, f.album);
    t->albumartist = g_strdup(f.albumartist);
    t->genre = g_strdup(f.genre);
    t->composer = g_strdup(f.composer);
    t->comment = g_strdup(f.comment);
    return t;
}

bool Matches(SearchIndex& index, Itdb_Track* t, const std::string& query) {
    const uint32_t slot = index.Slot(t);
    char out = 0;
    index.Match(SearchWords(query), &slot, 1, &out);
    return out != 0;
}

}  // namespace

TEST(Search, EveryWordMatchesOneFieldWhateverItsCaseAndAccents) {
    // The title with the malformed byte is written as two literals because the B after \xff would
    // otherwise be read as one more hex digit.
    const struct {
        Fields track;
        const char* query;
        bool matches;
    } cases[] = {
        {{"Halo", "Beyonc\u00e9"}, "beyonce", true},
        {{"Halo", "BEYONCE"}, "Beyonc\u00e9", true},
        {{"Blue Lanes", "Someone"}, "BLUE lan", true},
        {{"Blue Lanes", "Someone"}, "lanes blue", true},
        {{"Blue Lanes", "Someone"}, "blue red", false},
        // Words in different fields; a word never spans two.
        {{"Blue", "Lanes"}, "lanes blue", true},
        {{"Blue", "Lanes"}, "bluelanes", false},
        {{"Blue", "Lanes"}, "e l", true},
        // Each field the search looks in, and one it does not.
        {{"t", nullptr, "Ensemble Nord"}, "nord", true},
        {{"t", nullptr, nullptr, "Winter Album"}, "winter", true},
        {{"t", nullptr, nullptr, nullptr, "Bossa Nova"}, "bossa", true},
        {{"t", nullptr, nullptr, nullptr, nullptr, "Hildegard"}, "hildegard", true},
        {{"t", nullptr, nullptr, nullptr, nullptr, nullptr, "hidden note"}, "note", false},
        // Letters people type without their mark, and other spellings.
        {{"Hyperballad", "Bj\u00f6rk"}, "bjork", true},
        {{"t", "M\u00d8"}, "mo", true},
        {{"Stra\u00dfe", "x"}, "STRASSE", true},
        {{"\u0141\u00f3d\u017a"}, "lodz", true},
        {{"\ufb01ve"}, "five", true},                // a ligature
        {{"\uff21\uff22\uff23 Song"}, "abc", true},  // full-width letters
        {{"\u6771\u4eac\u30cd\u30aa\u30f3"}, "\u30cd\u30aa\u30f3", true},
        {{"\u03a3\u039f\u03a3"}, "\u03c3\u03bf\u03c2", true},  // final sigma
        // White space of any kind parts words; none at all matches everything.
        {{"Blue Lanes"}, "blue\u00a0lanes", true},
        {{"Blue Lanes"}, "blue\u3000\tlanes", true},
        {{"Blue Lanes"}, "", true},
        {{"Blue Lanes"}, " \t ", true},
        {{nullptr, nullptr}, "x", false},
        // A malformed byte leaves the rest searchable.
        {{"Bad\xff"
          "Byte",
          "ok"},
         "byte ok",
         true},
    };
    for (const auto& c : cases) {
        // A fresh library and index for each case keep an earlier track's text from answering a
        // later query.
        MemLibrary lib;
        SearchIndex index;
        Itdb_Track* t = Add(lib, c.track);
        EXPECT_EQ(Matches(index, t, c.query), c.matches)
            << "query \"" << c.query << "\" on \"" << (c.track.title ? c.track.title : "(null)") << "\"";
    }
}

TEST(Search, UntitledTracksAreFoundByTheNameTheyAreListedUnder) {
    MemLibrary lib;
    SearchIndex index;
    Itdb_Track* t = lib.Track(nullptr, "Zed");
    // The path has to be in place before the first Matches call, which gives the track its slot.
    // Only the file name counts: "mnop" is found, the folder "f01" is not.
    t->ipod_path = g_strdup(":iTunes_Control:Music:F01:MNOP.mp3");
    EXPECT_TRUE(Matches(index, t, "mnop"));
    EXPECT_FALSE(Matches(index, t, "f01"));
}

TEST(Search, ManyTracksShareTheirTextsAndEachIsFoundOnce) {
    MemLibrary lib;
    SearchIndex index;
    std::vector<Itdb_Track*> tracks;
    for (int i = 0; i < 300; ++i) {
        const std::string title = "Song " + std::to_string(i), artist = i % 2 ? "Caf\u00e9 Band" : "Cafe Band";
        tracks.push_back(lib.Track(title.c_str(), artist.c_str(), "Same Album"));
    }
    std::vector<uint32_t> slots;
    // Slots are collected in track order, so out[i] answers for tracks[i] and a hit's position is
    // also its song number.
    for (Itdb_Track* t : tracks) slots.push_back(index.Slot(t));
    // Asking again for a known track must return the slot it already has.
    EXPECT_EQ(index.Slot(tracks[7]), slots[7]);
    std::vector<char> out(slots.size());
    index.Match(SearchWords("song 29"), slots.data(), slots.size(), out.data());
    std::vector<size_t> hits;
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i]) hits.push_back(i);
    // "29" may sit anywhere in the number: 29, 129 and 229 end in it, 290 to 299 begin with it.
    EXPECT_EQ(hits, (std::vector<size_t>{29, 129, 229, 290, 291, 292, 293, 294, 295, 296, 297, 298, 299}));
    index.Match(SearchWords("caf\u00c9 album"), slots.data(), slots.size(), out.data());
    // Both artist spellings match, and the flag must be exactly 1 to be counted here.
    EXPECT_EQ(std::count(out.begin(), out.end(), 1), 300);
}

TEST(Summary, CountsAndSizesAsTheStatusLineSaysThem) {
    // Units go up in steps of 1000, chosen after rounding: 999,949 bytes stay 999.9 kB, while
    // 999,950 would round to 1000.0 kB and so become 1.0 MB. With nothing selected the size is
    // left out.
    const struct {
        uint64_t selected, shown, bytes;
        const char* text;
    } cases[] = {
        {412, 40000, 2300000000, "412 of 40,000 tracks selected, 2.3 GB"},
        {0, 40000, 0, "0 of 40,000 tracks selected"},
        {1, 1, 1, "1 of 1 track selected, 1 byte"},
        {2, 1234567, 999, "2 of 1,234,567 tracks selected, 999 bytes"},
        {3, 3, 1000, "3 of 3 tracks selected, 1.0 kB"},
        {3, 3, 999949, "3 of 3 tracks selected, 999.9 kB"},
        {3, 3, 999950, "3 of 3 tracks selected, 1.0 MB"},
        {0, 0, 0, "0 of 0 tracks selected"},
        {5, 5, 12345678901234ull, "5 of 5 tracks selected, 12.3 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(SelectionSummary(c.selected, c.shown, c.bytes), c.text);

    MemLibrary lib;
    Itdb_Track* a = lib.Track("a");
    Itdb_Track* b = lib.Track("b");
    // Each size fits 32 unsigned bits, but two of these add up to 6,000,000,000, so the total
    // needs a wider type.
    a->size = 3000000000u;
    b->size = 1500000000u;
    // Track a is listed twice. Sizes are added per selected row, not per distinct track, so rows 0
    // and 2 give 6.0 GB.
    const std::vector<TrackRow> rows = {{a, false}, {b, true}, {a, false}};
    EXPECT_EQ(SelectionSummary(rows, {1, 1, 0}), "2 of 3 tracks selected, 4.5 GB");
    EXPECT_EQ(SelectionSummary(rows, {1, 0, 1}), "2 of 3 tracks selected, 6.0 GB");
}
