#include "library/summary.h"

#include <gpod/itdb.h>

#include <algorithm>
#include <cstdio>

std::string GroupedCount(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string DecimalSize(uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    // Rounded to tenths first, so that 999,950 bytes read "1.0 MB" and not
    // "1000.0 kB".
    int unit = 0;
    double value = static_cast<double>(bytes) / 1000.0;
    while (value >= 999.95 && unit < 5) {
        value /= 1000.0;
        ++unit;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
    return buf;
}

std::string SelectionSummary(uint64_t selected, uint64_t shown, uint64_t bytes) {
    std::string text =
        GroupedCount(selected) + " of " + GroupedCount(shown) + (shown == 1 ? " track" : " tracks") + " selected";
    if (selected > 0) text += ", " + DecimalSize(bytes);
    return text;
}

std::string SelectionSummary(const std::vector<TrackRow>& rows, const std::vector<char>& marks) {
    uint64_t selected = 0, bytes = 0;
    const size_t n = std::min(rows.size(), marks.size());
    for (size_t i = 0; i < n; ++i) {
        if (!marks[i]) continue;
        ++selected;
        if (rows[i].track) bytes += rows[i].track->size;
    }
    return SelectionSummary(selected, rows.size(), bytes);
}
