#include "library/display.h"
#include "tests/support/contrast.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

double Contrast(Rgb a, Rgb b) {
    return ContrastRatio(a.r, a.g, a.b, b.r, b.g, b.b);
}

}  // namespace

TEST(ShadedRows, LightListsGetTheLightGreyAndEveryThemeKeepsItsTextReadable) {
    const Rgb white{255, 255, 255}, black{0, 0, 0}, grey240{240, 240, 240};
    struct {
        const char* theme;
        Rgb background, text;
    } themes[] = {
        {"white on black", white, black},
        {"Adwaita", white, Rgb{46, 52, 54}},
        {"Adwaita dark", Rgb{45, 45, 45}, Rgb{238, 238, 238}},
        {"black and white", black, white},
        {"solarized dark", Rgb{0, 43, 54}, Rgb{131, 148, 150}},
        {"low contrast", Rgb{200, 200, 200}, Rgb{90, 90, 90}},
    };
    for (auto& t : themes) {
        SCOPED_TRACE(t.theme);
        Rgb shaded = ShadedRowColour(t.background, t.text);
        EXPECT_FALSE(shaded == t.background);
        // Readable wherever the plain rows are: the shading costs little of
        // the contrast between text and background.
        EXPECT_GE(Contrast(shaded, t.text), std::min(4.5, 0.8 * Contrast(t.background, t.text)));
        if (t.background == white && Contrast(t.background, t.text) > 7) {
            EXPECT_TRUE(shaded == grey240);
        }
    }
    // Never past the text: a text colour a few steps away is where it stops.
    EXPECT_TRUE(ShadedRowColour(Rgb{250, 250, 250}, Rgb{245, 252, 250}) == (Rgb{245, 252, 250}));
}
