#include "library/display.h"
#include "tests/support/contrast.h"
#include "tests/support/memlibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

double Contrast(Rgb a, Rgb b) {
    return ContrastRatio(a.r, a.g, a.b, b.r, b.g, b.b);
}

}  // namespace

TEST(ShownTitle, OwnTitleElseTheFileNameElseUntitled) {
    struct {
        const char* title;
        const char* path;
        const char* shown;
    } cases[] = {
        {"Song", ":iTunes_Control:Music:F00:ABCD.mp3", "Song"},
        {nullptr, ":iTunes_Control:Music:F00:ABCD.mp3", "ABCD.mp3"},
        {"", ":Purchases:-1059446341231973608.m4a", "-1059446341231973608.m4a"},
        {nullptr, ":iTunes_Control:Music:F00/WXYZ.m4a", "WXYZ.m4a"},
        {nullptr, "bare.mp3", "bare.mp3"},
        {nullptr, ":iTunes_Control:Music:F00:", "Untitled"},  // a folder, no file name
        {nullptr, "", "Untitled"},
        {nullptr, nullptr, "Untitled"},
        {"", nullptr, "Untitled"},
    };
    MemLibrary lib;
    for (auto& c : cases) {
        Itdb_Track* t = lib.Track(c.title);
        t->ipod_path = c.path ? g_strdup(c.path) : nullptr;
        EXPECT_STREQ(ShownTitle(t), c.shown) << (c.title ? c.title : "null") << " " << (c.path ? c.path : "null");
    }
    EXPECT_STREQ(ShownTitle(nullptr), "Untitled");
}

// The rating as the list draws it: five places, a filled star per 20 (the
// steps iTunes keeps), so that 4 and 5 stars stay tellable apart.
TEST(CellLook, RatingAsStarsAndBitRateInKbits) {
    const wchar_t full = L'\u2605', hollow = L'\u2606';
    auto stars = [&](int filled) { return std::wstring(filled, full) + std::wstring(5 - filled, hollow); };
    struct {
        unsigned rating;
        std::wstring shown;
    } ratings[] = {
        {0, L""},  // unrated
        {20, stars(1)},  {60, stars(3)},  {80, stars(4)}, {100, stars(5)},
        {9, stars(0)},   {10, stars(1)},  {61, stars(3)}, {70, stars(4)},  // between steps: the nearest
        {101, stars(5)}, {255, stars(5)},                                  // past the scale
    };
    for (auto& c : ratings) EXPECT_EQ(RatingStars(c.rating), c.shown) << c.rating;

    struct {
        int kbps;
        const wchar_t* shown;
    } rates[] = {
        {1500, L"1,500 kbit/s"},
        {128, L"128 kbit/s"},
        {1, L"1 kbit/s"},
        {999, L"999 kbit/s"},
        {1000, L"1,000 kbit/s"},
        {24000, L"24,000 kbit/s"},
        {1234567, L"1,234,567 kbit/s"},
        {0, L""},     // not known
        {-320, L""},  // a damaged database
    };
    for (auto& c : rates) EXPECT_EQ(BitRateText(c.kbps), c.shown) << c.kbps;
}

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

namespace {

// A font for the tests: 'W' 11 px, 'i' 3, a CJK character 14, others 7;
// pairs of 'W' kern together by 1 px, so a whole text is a little narrower
// than its characters side by side.
int Drawn(const std::wstring& text) {
    int width = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        wchar_t c = text[i];
        width += c == L'W' ? 11 : c == L'i' ? 3 : c >= 0x3000 ? 14 : 7;
        if (i > 0 && c == L'W' && text[i - 1] == L'W') width -= 1;
    }
    return width;
}

}  // namespace

TEST(WidestText, IsTheWidestAsDrawnNotTheLongestAndMeasuresFew) {
    const std::wstring w40(40, L'W'), i45(45, L'i');
    const std::wstring cjk = L"\u5c71\u7530\u592a\u90ce\u3068\u4ef2\u9593\u305f\u3061";  // nine CJK characters
    struct {
        const char* name;
        std::vector<std::wstring> texts;
        std::wstring widest;
    } cases[] = {
        {"wide beside long", {L"All artists", i45, w40, L"Amy"}, w40},
        {"CJK beside long", {std::wstring(30, L'i'), cjk, L"All albums"}, cjk},
        {"one entry", {L"All artists"}, L"All artists"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unordered_map<wchar_t, int> advances;
        EXPECT_EQ(WidestTextWidth(c.texts, Drawn, advances), Drawn(c.widest));
    }
    std::unordered_map<wchar_t, int> none;
    EXPECT_EQ(WidestTextWidth({}, Drawn, none), 0);

    // 2,000 entries: every one fits, and only the characters and the few
    // widest texts are measured, the characters once across rebuilds.
    std::vector<std::wstring> many;
    for (int n = 0; n < 2000; ++n)
        many.push_back(L"Artist " + std::to_wstring(n) + std::wstring(static_cast<size_t>(n % 7), L'W'));
    many.push_back(i45);
    int calls = 0;
    auto counted = [&](const std::wstring& t) {
        ++calls;
        return Drawn(t);
    };
    std::unordered_map<wchar_t, int> advances;
    const int width = WidestTextWidth(many, counted, advances, 16);
    int widestDrawn = 0;
    for (const std::wstring& t : many) widestDrawn = std::max(widestDrawn, Drawn(t));
    // At most the kerning of six W's too wide.
    EXPECT_GE(width, widestDrawn);
    EXPECT_LE(width, widestDrawn + 5);
    EXPECT_EQ(calls, static_cast<int>(advances.size()) + 16);
    calls = 0;
    EXPECT_EQ(WidestTextWidth(many, counted, advances, 16), width);
    EXPECT_EQ(calls, 16);
}
