/*
 * Keeps the file list's columns in one table in key order and answers from it which are shown,
 * reading the settings afresh on each call. Positions are found by walking that table past hidden
 * columns, so they shift when a setting changes. Width fitting is separate arithmetic on the
 * caller's vectors.
 */
#include "library/columns.h"

// Each row's index must equal its key, since ColumnVisible indexes by key.
const ColumnDef g_columns[COLUMN_COUNT] = {
    {0, L"Title", 150, nullptr, true},
    {1, L"Size", 120, &UI_SETTING::col_size, false},
    {2, L"Artist", 100, &UI_SETTING::col_artist, true},
    {3, L"Album", 100, &UI_SETTING::col_album, true},
    {4, L"Genre", 100, &UI_SETTING::col_genre, false},
    {5, L"Type", 120, &UI_SETTING::col_type, false},
    {6, L"Comment", 120, &UI_SETTING::col_comment, false},
    {7, L"Bitrate", 100, &UI_SETTING::col_bitrate, false},
    {8, L"Composer", 120, &UI_SETTING::col_composer, false},
    {9, L"Grouping", 40, &UI_SETTING::col_grouping, false},
    {10, L"SongID", 40, &UI_SETTING::col_songid, false},
    {11, L"Rating", 64, &UI_SETTING::col_rating, false},
};

bool ColumnVisible(int key) {
    if (key < 0 || key >= COLUMN_COUNT) return false;
    const ColumnDef& c = g_columns[key];
    return c.flag == nullptr || g_ui.*(c.flag) != 0;
}

int ColumnKeyAt(int position) {
    if (position < 0) return -1;
    for (int key = 0; key < COLUMN_COUNT; ++key) {
        if (!ColumnVisible(key)) continue;
        // Only visible columns count down: with Size and Artist hidden, position 1 gives key 3.
        if (position-- == 0) return key;
    }
    return -1;
}

std::vector<int> FitColumnWidths(const std::vector<int>& widths, const std::vector<char>& stretch, int available) {
    std::vector<int> fitted(widths);
    long long total = 0, stretching = 0;
    for (size_t i = 0; i < widths.size(); ++i) {
        total += widths[i];
        if (i < stretch.size() && stretch[i]) stretching += widths[i];
    }
    const long long spare = available - total;
    if (spare <= 0 || stretching <= 0) return fitted;
    // Each stretching column's share ends where the running sum of their
    // widths ends, so that the shares add up to the spare width exactly.
    long long before = 0, given = 0;
    for (size_t i = 0; i < widths.size(); ++i) {
        if (i >= stretch.size() || !stretch[i]) continue;
        before += widths[i];
        // Widths 150, 100, 100 sharing 10 pixels reach 4, 7, 10, so they gain 4, 3, 3.
        const long long upTo = spare * before / stretching;
        fitted[i] += static_cast<int>(upTo - given);
        given = upTo;
    }
    return fitted;
}
