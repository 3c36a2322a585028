#include "library/tracks.h"

#include "library/display.h"
#include "library/text.h"

#include <gpod/itdb.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>

int g_ColSortFlags[COLUMN_COUNT];

namespace {

enum Key {
    KEY_TITLE,
    KEY_SIZE,
    KEY_ARTIST,
    KEY_ALBUM,
    KEY_GENRE,
    KEY_TYPE,
    KEY_COMMENT,
    KEY_BITRATE,
    KEY_COMPOSER,
    KEY_GROUPING,
    KEY_SONGID,
    KEY_RATING,
};

// The string field behind a text column, or null for number columns.
gchar* Itdb_Track::*TextField(int key) {
    switch (key) {
    case KEY_TITLE: return &Itdb_Track::title;
    case KEY_ARTIST: return &Itdb_Track::artist;
    case KEY_ALBUM: return &Itdb_Track::album;
    case KEY_GENRE: return &Itdb_Track::genre;
    case KEY_TYPE: return &Itdb_Track::filetype;
    case KEY_COMMENT: return &Itdb_Track::comment;
    case KEY_COMPOSER: return &Itdb_Track::composer;
    case KEY_GROUPING: return &Itdb_Track::grouping;
    default: return nullptr;
    }
}

unsigned NumberField(const Itdb_Track* t, int key) {
    switch (key) {
    case KEY_SIZE: return t->size;
    case KEY_BITRATE: return static_cast<unsigned>(t->bitrate);
    case KEY_SONGID: return t->id;
    case KEY_RATING: return t->app_rating;
    default: return 0;
    }
}

}  // namespace

int CompareChars(const char* a, const char* b) {
    if (a == nullptr) return b != nullptr ? 1 : 0;
    if (b == nullptr) return -1;
    return std::strncmp(a, b, 64);
}

int CompareUInt(unsigned a, unsigned b) {
    return a > b ? 1 : (a < b ? -1 : 0);
}

int CompareTrackInfo(long item1, long item2, long key) {
    const Itdb_Track* t1 = reinterpret_cast<const Itdb_Track*>(item1);
    const Itdb_Track* t2 = reinterpret_cast<const Itdb_Track*>(item2);
    if (t1 == nullptr) return t2 == nullptr ? 0 : -1;
    if (t2 == nullptr) return 1;
    if (key < 0 || key >= COLUMN_COUNT) return 0;
    int k = static_cast<int>(key);
    int result;
    if (k == KEY_TITLE)
        result = CompareChars(ShownTitle(t1), ShownTitle(t2));
    else if (gchar* Itdb_Track::*field = TextField(k))
        result = CompareChars(t1->*field, t2->*field);
    else
        result = CompareUInt(NumberField(t1, k), NumberField(t2, k));
    return result * g_ColSortFlags[k];
}

int ToggleSortDirection(int key) {
    if (key < 0 || key >= COLUMN_COUNT) return 0;
    int& d = g_ColSortFlags[key];
    d = d == 0 ? 1 : -d;
    return d;
}

void ResetSortDirections() {
    for (int key = 1; key < COLUMN_COUNT; ++key) g_ColSortFlags[key] = 0;
}

std::wstring CellText(const Itdb_Track* t, int key) {
    if (t == nullptr) return std::wstring();
    switch (key) {
    case KEY_SIZE: return SpaceToStr(static_cast<long long>(t->size));
    case KEY_BITRATE: return BitRateText(t->bitrate);
    case KEY_SONGID: return IntToStr(static_cast<int>(t->id));
    case KEY_RATING: return RatingStars(t->app_rating);
    case KEY_TITLE: return _locale_from_utf8(ShownTitle(t));
    default: break;
    }
    gchar* Itdb_Track::*field = TextField(key);
    if (field == nullptr || t->*field == nullptr) return std::wstring();
    return _locale_from_utf8(t->*field);
}

std::vector<uint32_t> SortOrder(const std::vector<TrackRow>& rows, int key) {
    std::vector<uint32_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return CompareTrackInfo(reinterpret_cast<long>(rows[a].track), reinterpret_cast<long>(rows[b].track),
                                key) < 0;
    });
    return order;
}

void SortRows(std::vector<TrackRow>& rows, std::vector<char>* marks, int key) {
    const std::vector<uint32_t> order = SortOrder(rows, key);
    std::vector<TrackRow> sortedRows;
    sortedRows.reserve(rows.size());
    for (uint32_t i : order) sortedRows.push_back(rows[i]);
    rows.swap(sortedRows);
    if (marks && marks->size() == order.size()) {
        std::vector<char> sortedMarks;
        sortedMarks.reserve(order.size());
        for (uint32_t i : order) sortedMarks.push_back((*marks)[i]);
        marks->swap(sortedMarks);
    }
}
