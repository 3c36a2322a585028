// What the lists draw, worked out without a window: the colour of the file
// list's shaded rows.
#pragma once

#include <cstdint>

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// The background of the shaded rows: the list's own background moved 15
// steps per channel toward its text colour, never past it. A white list with
// dark text gets RGB 240, 240, 240; a dark list a slightly lighter dark, so
// its light text stays readable on every row.
Rgb ShadedRowColour(Rgb background, Rgb text);
