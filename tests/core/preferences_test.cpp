#include "settings/preferences.h"

#include <gtest/gtest.h>

#include <set>

TEST(Preferences, EveryCheckboxEditsItsOwnWordAndNoOther) {
    std::set<int> words;
    for (int id = ID_PREF_FIRST; id <= ID_PREF_LAST; ++id) {
        int w = PrefWordOfId(id);
        ASSERT_GE(w, 0) << id;
        EXPECT_TRUE(words.insert(w).second) << "word " << w << " twice";
    }
    // Words 4 (Title column) and 20 (reserved) pass through untouched.
    std::set<int> expected = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    EXPECT_EQ(words, expected);

    // The column boxes follow the list's order, the words the record's.
    EXPECT_EQ(PrefWordOfId(6104), 7);  // " Artist      " -> col_artist
    EXPECT_EQ(PrefWordOfId(6105), 6);  // " Album       " -> col_album
    EXPECT_EQ(PrefWordOfId(6103), 5);
    EXPECT_EQ(PrefWordOfId(6117), 19);

    for (int id : {0, 6000, 6098, 6118, -6099}) EXPECT_EQ(PrefWordOfId(id), -1) << id;
}

TEST(Preferences, ComparisonSortsChangesIntoColumnsAndPanes) {
    struct Case {
        int word;
        bool columns, filters;
    } cases[] = {
        {0, false, true},   {3, false, true},                      // panes
        {4, false, false},                                         // Title: never compared
        {5, true, false},   {6, true, false},  {15, true, false},  // columns
        {16, false, false}, {19, false, false},                    // read when used
        {20, false, false},
    };
    UI_SETTING current;
    _init_uisetting(&current);
    PrefChange none = ComparePreferences(current, current);
    EXPECT_FALSE(none.columns);
    EXPECT_FALSE(none.filters);
    for (const Case& c : cases) {
        UI_SETTING edited = current;
        ui_word(edited, c.word) ^= 1;
        PrefChange change = ComparePreferences(edited, current);
        EXPECT_EQ(change.columns, c.columns) << "word " << c.word;
        EXPECT_EQ(change.filters, c.filters) << "word " << c.word;
    }

    // A word read from a file as 2 and saved back by the dialog as 1 counts
    // as a change: the values differ.
    UI_SETTING fromFile = current;
    fromFile.col_size = 2;
    EXPECT_TRUE(ComparePreferences(current, fromFile).columns);

    UI_SETTING both = current;
    both.filter_album = 0;
    both.col_rating = 0;
    PrefChange change = ComparePreferences(both, current);
    EXPECT_TRUE(change.columns);
    EXPECT_TRUE(change.filters);
}
