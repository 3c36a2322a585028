// The rows the file list shows: those the panes let through, narrowed by
// the search, in the list's sort, each with its selection and shade.
#pragma once

#include "library/filter.h"
#include "library/tracks.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The rows of the file list: all those the panes let through, each with its
// selection and shade, and which of them the search shows. Hidden rows keep
// their selection for when the search shows them again. A sort holds for
// later rows too, until the key's direction is set back to "not sorted".
class ListRows {
public:
    // Forgets the rows: their tracks are about to go.
    void Clear();
    // The rows the panes now let through, in the panes' order, each selected
    // or not; in the sort, and narrowed by the search, that hold.
    void Reset(const std::vector<Itdb_Track*>& tracks, bool selected, LibraryIndex& index);
    // Shows the rows that match the search `text` (UTF-8), every row for
    // none. Returns false when its words are those already searched for.
    bool Search(std::string_view text, LibraryIndex& index);
    // Sorts every row by a sort key in its current direction
    // (g_ColSortFlags); rows that compare equal keep their order.
    void Sort(int key, LibraryIndex& index);
    // The key of the last sort, or -1.
    int SortKey() const { return m_sortKey; }

    // The rows shown, in order; a shown row is shaded when its index was odd
    // as the rows shown last changed, and keeps that shade when sorted.
    const std::vector<TrackRow>& Shown() const { return m_shownRows; }
    // One mark per shown row, 1 where it is selected.
    std::vector<char> ShownMarks() const;
    // The shown rows' selection, as the list has it now.
    void TakeMarks(const std::vector<char>& shownMarks);

private:
    void Match(LibraryIndex& index);
    void Permute(const std::vector<uint32_t>& order);
    void Show();

    std::vector<TrackRow> m_rows;
    std::vector<char> m_marks;      // selection of each row
    std::vector<char> m_match;      // whether the search shows it
    std::vector<uint32_t> m_slots;  // each row's SearchIndex slot, once a search needed them
    std::vector<uint32_t> m_shown;  // the rows shown, as indexes into m_rows
    std::vector<TrackRow> m_shownRows;
    std::vector<std::string> m_words;
    int m_sortKey = -1;
};
