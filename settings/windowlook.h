// The main window's look kept between runs, in the key file's "Window"
// group: its size and place, whether it was maximised, the column widths
// the user set and the column the list is sorted by. A value that is
// missing or makes no sense counts as not kept; a size or place that no
// longer suits the screen is fitted to it (PlaceWindow).
#pragma once

#include <string>
#include <utility>
#include <vector>

class KeyFile;

// A rectangle on the screen, in pixels.
struct ScreenBox {
    int x = 0, y = 0, width = 0, height = 0;
};

struct WindowLook {
    // The window's size when not maximised; 0 when none was kept.
    int width = 0, height = 0;
    // Its place when not maximised, when one was kept.
    bool placed = false;
    int x = 0, y = 0;
    bool maximised = false;
    // The widths the user gave columns by dragging them, by column title.
    std::vector<std::pair<std::string, int>> columnWidths;
    // The column the list is sorted by (empty: none) and its direction.
    std::string sortColumn;
    bool sortAscending = true;
};

// The narrowest and widest column width kept; a width beyond them is taken
// as the nearest of the two.
constexpr int kKeptColumnMin = 16;
constexpr int kKeptColumnMax = 4000;

// Reads the group. `columns` are the titles of the list's columns: only
// their widths and a sort by one of them are read.
WindowLook ReadWindowLook(const KeyFile& keys, const std::vector<std::string>& columns);
// Writes `look` into the group (the caller saves the file).
void WriteWindowLook(KeyFile& keys, const WindowLook& look);

// Where the window goes on `area`, the usable part of the screen it is to
// be on: the kept size (else `fallback`), no smaller than `minimum` and no
// larger than the area; at the kept place moved as little as takes to lie
// wholly on the area, or without one in the area's middle.
ScreenBox PlaceWindow(const WindowLook& look, const ScreenBox& area, int fallbackWidth, int fallbackHeight,
                      int minWidth, int minHeight);
