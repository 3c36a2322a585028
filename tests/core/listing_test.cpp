#include "library/listing.h"
#include "library/filter.h"
#include "library/tracks.h"
#include "tests/support/memlibrary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Listed : public ::testing::Test {
protected:
    void SetUp() override {
        for (int& d : g_ColSortFlags) d = 0;
        for (const char* title : {"Delta", "alpha two", "Charlie", "Bravo two", "Echo"}) t.push_back(lib.Track(title));
    }
    std::vector<std::string> Shown() const {
        std::vector<std::string> out;
        for (const TrackRow& r : rows.Shown()) out.push_back(r.track->title);
        return out;
    }
    std::vector<bool> Shades() const {
        std::vector<bool> out;
        for (const TrackRow& r : rows.Shown()) out.push_back(r.shaded);
        return out;
    }
    MemLibrary lib;
    LibraryIndex index;
    ListRows rows;
    std::vector<Itdb_Track*> t;
};

typedef std::vector<std::string> Titles;

}  // namespace

// The search shows a part of the rows; what it hides keeps its selection
// for when it shows again, and the rows shown are shaded in turn.
TEST_F(Listed, SearchShowsPartOfTheRowsAndHiddenOnesKeepTheirSelection) {
    rows.Reset(t, true, index);
    EXPECT_EQ(Shown(), (Titles{"Delta", "alpha two", "Charlie", "Bravo two", "Echo"}));
    EXPECT_TRUE(rows.Search("TWO", index));
    EXPECT_EQ(Shown(), (Titles{"alpha two", "Bravo two"}));
    EXPECT_EQ(Shades(), (std::vector<bool>{false, true}));
    EXPECT_FALSE(rows.Search(" two ", index));  // the same words
    rows.TakeMarks({0, 1});                     // the user unselects "alpha two"
    EXPECT_TRUE(rows.Search("", index));
    EXPECT_EQ(Shown().size(), 5u);
    EXPECT_EQ(rows.ShownMarks(), (std::vector<char>{1, 0, 1, 1, 1}));
    EXPECT_EQ(Shades(), (std::vector<bool>{false, true, false, true, false}));
    rows.Search("nothing", index);
    EXPECT_TRUE(rows.Shown().empty());
    EXPECT_TRUE(rows.ShownMarks().empty());
}

// A sort holds for the rows the panes give next, and the search narrows
// them in that order; a key set back to "not sorted" keeps the panes' order.
TEST_F(Listed, SortHoldsForLaterRowsAndTheSearch) {
    rows.Reset(t, false, index);
    rows.TakeMarks({0, 0, 1, 0, 0});  // Charlie
    ToggleSortDirection(0);
    rows.Sort(0, index);
    EXPECT_EQ(rows.SortKey(), 0);
    EXPECT_EQ(Shown(), (Titles{"Bravo two", "Charlie", "Delta", "Echo", "alpha two"}));
    EXPECT_EQ(rows.ShownMarks(), (std::vector<char>{0, 1, 0, 0, 0}));
    // Shades travel with their rows.
    EXPECT_EQ(Shades(), (std::vector<bool>{true, false, false, false, true}));
    rows.Search("two", index);
    EXPECT_EQ(Shown(), (Titles{"Bravo two", "alpha two"}));
    ToggleSortDirection(0);
    rows.Sort(0, index);
    EXPECT_EQ(Shown(), (Titles{"alpha two", "Bravo two"}));
    // New rows from the panes: sorted, and searched.
    rows.Reset({t[3], t[4], t[1], t[0]}, true, index);
    EXPECT_EQ(Shown(), (Titles{"alpha two", "Bravo two"}));
    EXPECT_EQ(Shades(), (std::vector<bool>{false, true}));
    rows.Search("", index);
    EXPECT_EQ(Shown(), (Titles{"alpha two", "Echo", "Delta", "Bravo two"}));
    g_ColSortFlags[0] = 0;
    rows.Reset({t[3], t[4], t[1], t[0]}, true, index);
    EXPECT_EQ(Shown(), (Titles{"Bravo two", "Echo", "alpha two", "Delta"}));
}

// The order a library's index gives rows from each track's place in a sort
// is the order a plain stable sort gives: ties keep their order, null texts
// go last ascending and first descending, and a key's direction is read at
// each call.
TEST(SortOrder, FromPlacesInTheSortAsAPlainStableSort) {
    for (int& d : g_ColSortFlags) d = 0;
    MemLibrary lib;
    const char* artists[] = {"Zed", nullptr, "Amy", "", "Zed", "Amy", nullptr, "Bob"};
    const unsigned sizes[] = {5, 3, 5, 1, 9, 3, 5, 1};
    std::vector<TrackRow> rows;
    for (int i = 0; i < 8; ++i) {
        Itdb_Track* t = lib.Track(std::to_string(i % 3).c_str(), artists[i]);
        t->size = sizes[i];
        rows.push_back(TrackRow{t, false});
    }
    Itdb_Track* loose = lib.LooseTrack("9", "Amy");
    LibraryIndex index;
    // Rows in an order of their own, one track twice and one the index has
    // not seen yet.
    const std::vector<TrackRow> part = {rows[6], rows[2], rows[0], rows[2], {loose, false}, rows[3], rows[1]};
    for (int key : {0, 1, 2}) {
        for (int dir : {1, -1, 1}) {
            g_ColSortFlags[key] = dir;
            for (const std::vector<TrackRow>* r : std::vector<const std::vector<TrackRow>*>{&rows, &part})
                EXPECT_EQ(index.SortOrder(*r, key), SortOrder(*r, key)) << "key " << key << " direction " << dir;
        }
    }
}
