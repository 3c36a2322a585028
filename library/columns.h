// The file list's column table: sort key, title, width and the settings word
// that shows each column. Title (key 0) is always shown and always first.
#pragma once

#include "settings/uisetting.h"

#include <cstdint>

constexpr int COLUMN_COUNT = 12;

struct ColumnDef {
    int key;
    const wchar_t* title;
    int width;
    int32_t UI_SETTING::*flag;  // null for Title
};

extern const ColumnDef g_columns[COLUMN_COUNT];

// Whether the column of a sort key is shown under the current g_ui.
bool ColumnVisible(int key);

// Sort key of the column at a position among the visible columns, or -1.
int ColumnKeyAt(int position);
