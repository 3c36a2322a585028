// The WCAG 2 contrast ratio of two sRGB colours, from 1 (the same) to 21
// (black on white); text reads well at 4.5 and above.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

inline double ContrastRatio(uint8_t r1, uint8_t g1, uint8_t b1, uint8_t r2, uint8_t g2, uint8_t b2) {
    auto lin = [](uint8_t v) {
        double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    auto luminance = [&](uint8_t r, uint8_t g, uint8_t b) {
        return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    double a = luminance(r1, g1, b1), b = luminance(r2, g2, b2);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}
