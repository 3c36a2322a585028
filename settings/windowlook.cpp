#include "settings/windowlook.h"

#include "settings/keyfile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

const char kGroup[] = "Window";

// "Title" -> "title-width".
std::string WidthKey(const std::string& column) {
    std::string key;
    for (char c : column) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key + "-width";
}

// A key's whole value as a number of int's range; false when it is
// missing or anything else.
bool ReadInt(const KeyFile& keys, const std::string& key, int* out) {
    const std::string text = keys.String(kGroup, key.c_str());
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX) return false;
    *out = static_cast<int>(value);
    return true;
}

// Where `start` of `length` goes so that it lies within [from, from + room),
// moved as little as it takes; at `from` when it is longer than the room.
int Within(int start, int length, int from, int room) {
    return std::max(from, std::min(start, from + room - length));
}

}  // namespace

WindowLook ReadWindowLook(const KeyFile& keys, const std::vector<std::string>& columns) {
    WindowLook look;
    int width = 0, height = 0, x = 0, y = 0;
    if (ReadInt(keys, "width", &width) && ReadInt(keys, "height", &height) && width > 0 && height > 0) {
        look.width = width;
        look.height = height;
    }
    if (ReadInt(keys, "x", &x) && ReadInt(keys, "y", &y)) {
        look.placed = true;
        look.x = x;
        look.y = y;
    }
    look.maximised = keys.Bool(kGroup, "maximised", false);
    for (const std::string& column : columns) {
        int kept = 0;
        if (ReadInt(keys, WidthKey(column), &kept) && kept > 0)
            look.columnWidths.emplace_back(column, std::clamp(kept, kKeptColumnMin, kKeptColumnMax));
    }
    const std::string sorted = keys.String(kGroup, "sort-column");
    if (std::find(columns.begin(), columns.end(), sorted) != columns.end()) {
        look.sortColumn = sorted;
        look.sortAscending = keys.Bool(kGroup, "sort-ascending", true);
    }
    return look;
}

void WriteWindowLook(KeyFile& keys, const WindowLook& look) {
    if (look.width > 0 && look.height > 0) {
        keys.SetInt(kGroup, "width", look.width);
        keys.SetInt(kGroup, "height", look.height);
    }
    if (look.placed) {
        keys.SetInt(kGroup, "x", look.x);
        keys.SetInt(kGroup, "y", look.y);
    }
    keys.SetBool(kGroup, "maximised", look.maximised);
    for (const auto& column : look.columnWidths) keys.SetInt(kGroup, WidthKey(column.first).c_str(), column.second);
    keys.SetString(kGroup, "sort-column", look.sortColumn);
    keys.SetBool(kGroup, "sort-ascending", look.sortAscending);
}

ScreenBox PlaceWindow(const WindowLook& look, const ScreenBox& area, int fallbackWidth, int fallbackHeight,
                      int minWidth, int minHeight) {
    ScreenBox box;
    const bool sized = look.width > 0 && look.height > 0;
    // The screen wins over the minimum: a window larger than the screen
    // hides its own edges.
    box.width = std::min(std::max(sized ? look.width : fallbackWidth, minWidth), area.width);
    box.height = std::min(std::max(sized ? look.height : fallbackHeight, minHeight), area.height);
    if (look.placed) {
        box.x = Within(look.x, box.width, area.x, area.width);
        box.y = Within(look.y, box.height, area.y, area.height);
    } else {
        box.x = area.x + (area.width - box.width) / 2;
        box.y = area.y + (area.height - box.height) / 2;
    }
    return box;
}
