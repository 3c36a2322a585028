#include "library/display.h"

#include <algorithm>

namespace {

uint8_t Toward(uint8_t from, uint8_t to) {
    const int step = 15;
    int shift = std::clamp(static_cast<int>(to) - static_cast<int>(from), -step, step);
    return static_cast<uint8_t>(from + shift);
}

}  // namespace

Rgb ShadedRowColour(Rgb background, Rgb text) {
    return Rgb{Toward(background.r, text.r), Toward(background.g, text.g), Toward(background.b, text.b)};
}
