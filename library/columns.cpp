#include "library/columns.h"

const ColumnDef g_columns[COLUMN_COUNT] = {
    {0, L"Title", 150, nullptr},
    {1, L"Size", 120, &UI_SETTING::col_size},
    {2, L"Artist", 100, &UI_SETTING::col_artist},
    {3, L"Album", 100, &UI_SETTING::col_album},
    {4, L"Genre", 100, &UI_SETTING::col_genre},
    {5, L"Type", 120, &UI_SETTING::col_type},
    {6, L"Comment", 120, &UI_SETTING::col_comment},
    {7, L"Bitrate", 100, &UI_SETTING::col_bitrate},
    {8, L"Composer", 120, &UI_SETTING::col_composer},
    {9, L"Grouping", 40, &UI_SETTING::col_grouping},
    {10, L"SongID", 40, &UI_SETTING::col_songid},
    {11, L"Rating", 64, &UI_SETTING::col_rating},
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
        if (position-- == 0) return key;
    }
    return -1;
}
