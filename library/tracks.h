// Track cells and ordering of the file list: the text of each column for a
// track, the sort comparison and the row model it sorts.
#pragma once

#include "library/columns.h"

#include <cstdint>
#include <string>
#include <vector>

struct _Itdb_Track;
typedef struct _Itdb_Track Itdb_Track;

// Sort direction per sort key: 0 not sorted yet, 1 ascending, -1 descending.
extern int g_ColSortFlags[COLUMN_COUNT];

// Byte-wise on at most the first 64 bytes; a null string goes after any other.
int CompareChars(const char* a, const char* b);
// -1, 0 or 1 as unsigned 32-bit values.
int CompareUInt(unsigned a, unsigned b);
// The sort callback: two rows' item data (track pointers) and a sort key; the
// field's comparison times the key's direction. A null track goes first
// whatever the direction; a key outside the table compares equal.
int CompareTrackInfo(long item1, long item2, long key);

// A header click on a key: 0 becomes 1, otherwise the direction flips.
// Returns the new direction.
int ToggleSortDirection(int key);
// Sets the direction of every key but Title back to "not sorted yet".
void ResetSortDirections();

// The text of the column with sort key `key` for a track; string fields are
// converted for display and empty when null, but for the title, which is
// ShownTitle's (library/display.h), as is its sort order. Rating and bit
// rate read as RatingStars and BitRateText have them.
std::wstring CellText(const Itdb_Track* track, int key);

// One row of the file list: its track and whether it is shaded, which is
// fixed by its index when it was added and travels with it when sorted.
struct TrackRow {
    Itdb_Track* track;
    bool shaded;
};

// The order of rows sorted by a key with CompareTrackInfo, as indexes into
// `rows`; rows that compare equal keep their order.
std::vector<uint32_t> SortOrder(const std::vector<TrackRow>& rows, int key);
// Sorts rows by a key in that order. `marks` (one per row, or null) is
// reordered with the rows.
void SortRows(std::vector<TrackRow>& rows, std::vector<char>* marks, int key);
