// The file list's column table: sort key, title, width and the settings word
// that shows each column. Title (key 0) is always shown and always first.
#pragma once

#include "settings/uisetting.h"

#include <cstdint>
#include <vector>

constexpr int COLUMN_COUNT = 12;

struct ColumnDef {
    int key;
    const wchar_t* title;
    int width;
    int32_t UI_SETTING::*flag;  // null for Title
    bool stretches;             // takes a share of the width the columns leave over
};

extern const ColumnDef g_columns[COLUMN_COUNT];

// Whether the column of a sort key is shown under the current g_ui.
bool ColumnVisible(int key);

// Sort key of the column at a position among the visible columns, or -1.
int ColumnKeyAt(int position);

// The widths the columns are drawn at in `available` pixels: each its own
// width (`widths`, in column order), and what the columns leave over shared
// among those marked in `stretch`, in proportion to their own widths, so
// that no pixel is lost to rounding. When the columns fill the width or
// more, or none stretches, every column keeps its own width.
std::vector<int> FitColumnWidths(const std::vector<int>& widths, const std::vector<char>& stretch, int available);
