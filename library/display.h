// What the lists draw, worked out without a window: the title a track is
// listed under, its rating and bit rate as the list shows them, the colour
// of the file list's shaded rows, and the width of a filter pane's widest
// entry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

struct _Itdb_Track;
typedef struct _Itdb_Track Itdb_Track;

// The title a track is listed and sorted under, UTF-8: its own; without one
// (null or empty) the name of its file on the device, so that untitled
// tracks can be told apart; without that either, "Untitled". Points into the
// track or at a constant: nothing to free.
const char* ShownTitle(const Itdb_Track* track);

// A rating of 0 to 100 (iTunes keeps steps of 20, one per star) as five
// stars, filled (U+2605) up to the rating and hollow (U+2606) after it: 60
// is three and two. Values between steps go to the nearest star, anything
// past 100 is five. An unrated track (0) shows nothing, so that the rated
// ones stand out.
std::wstring RatingStars(unsigned rating);

// A bit rate in kbit/s, as the databases keep it: "1,500 kbit/s". Nothing
// when it is not known (0, or negative in a damaged database).
std::wstring BitRateText(int kbps);

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// The background of the shaded rows: the list's own background moved 15
// steps per channel toward its text colour, never past it. A white list with
// dark text gets RGB 240, 240, 240; a dark list a slightly lighter dark, so
// its light text stays readable on every row.
Rgb ShadedRowColour(Rgb background, Rgb text);

// The drawn width of the widest of `texts`, as `measure` gives it for a whole
// text, with few calls of `measure` (each costs tens of microseconds, and a
// pane may hold 10,000 entries). Every text is estimated as the sum of its
// characters' widths, each character measured once and kept in `advances`
// (valid for one font); the `whole` texts with the largest estimates are then
// measured whole. The others count with their estimate, which is their width
// up to kerning and shaping, and below the measured ones'.
int WidestTextWidth(const std::vector<std::wstring>& texts, const std::function<int(const std::wstring&)>& measure,
                    std::unordered_map<wchar_t, int>& advances, size_t whole = 16);
// The same for `count` texts given by their index: `estimate(i)` is text
// i's estimate, `measure(i)` its width measured whole; the callers keep
// either for texts they see again.
int WidestByEstimate(size_t count, const std::function<int(size_t)>& estimate,
                     const std::function<int(size_t)>& measure, size_t whole = 16);
// A text's estimate: the sum of its characters' widths, each measured with
// `measure` once and kept in `advances`.
int EstimatedWidth(const std::wstring& text, const std::function<int(const std::wstring&)>& measure,
                   std::unordered_map<wchar_t, int>& advances);
