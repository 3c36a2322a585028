/*
 * Turns track fields into display strings, shifts a row colour and finds text widths. The
 * functions keep no state of their own: what they share is the caller's `advances`, which
 * WidestTextWidth and EstimatedWidth fill with the width of each character measured so far.
 * WidestTextWidth adds those widths up per text and hands the sums to WidestByEstimate, which
 * picks the texts to measure whole. Stored widths are not measured again, so a map filled with one
 * font needs emptying before another.
 */
#include "library/display.h"

#include <gpod/itdb.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace {

// The difference is taken as int because it may be negative. The clamped shift never passes `to`,
// so the cast cannot wrap: 250 toward 255 gives 255, 255 toward 0 gives 240.
uint8_t Toward(uint8_t from, uint8_t to) {
    const int step = 15;
    int shift = std::clamp(static_cast<int>(to) - static_cast<int>(from), -step, step);
    return static_cast<uint8_t>(from + shift);
}

}  // namespace

const char* ShownTitle(const Itdb_Track* t) {
    if (t == nullptr) return "Untitled";
    if (t->title && *t->title) return t->title;
    // The device path separates with ":" (a MediaLibrary's may hold "/").
    if (const char* path = t->ipod_path) {
        const char* name = path;
        // Ends just after the last separator; a path that ends in one leaves an empty name and
        // falls through to the constant.
        for (const char* p = path; *p; ++p)
            if (*p == ':' || *p == '/') name = p + 1;
        if (*name) return name;
    }
    return "Untitled";
}

std::wstring RatingStars(unsigned rating) {
    if (rating == 0) return std::wstring();
    // Adding 10 before the division rounds to the nearest star: 49 gives 59 / 20 = 2, 50 gives 60
    // / 20 = 3. Ratings 1 to 9 show five hollow stars.
    const unsigned filled = std::min(5u, (std::min(rating, 100u) + 10) / 20);
    return std::wstring(filled, L'\u2605') + std::wstring(5 - filled, L'\u2606');
}

std::wstring BitRateText(int kbps) {
    if (kbps <= 0) return std::wstring();
    std::wstring digits = std::to_wstring(kbps), text;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: in 1500 before the 5. The
        // test on i keeps 320 from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) text += L',';
        text += digits[i];
    }
    return text + L" kbit/s";
}

Rgb ShadedRowColour(Rgb background, Rgb text) {
    return Rgb{Toward(background.r, text.r), Toward(background.g, text.g), Toward(background.b, text.b)};
}

int WidestTextWidth(const std::vector<std::wstring>& texts, const std::function<int(const std::wstring&)>& measure,
                    std::unordered_map<wchar_t, int>& advances, size_t whole) {
    // Latin-1 characters, most of them in most libraries, from a table
    // rather than the hash.
    int latin1[256];
    // -1 means not looked up yet, so a width of 0 counts as known.
    std::fill(std::begin(latin1), std::end(latin1), -1);
    auto advance = [&](wchar_t c) {
        if (c < 256 && latin1[c] >= 0) return latin1[c];
        auto found = advances.find(c);
        if (found == advances.end()) found = advances.emplace(c, measure(std::wstring(1, c))).first;
        if (c < 256) latin1[c] = found->second;
        return found->second;
    };
    std::vector<int> sums(texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        for (wchar_t c : texts[i]) sums[i] += advance(c);
    return WidestByEstimate(
        texts.size(), [&sums](size_t i) { return sums[i]; }, [&](size_t i) { return measure(texts[i]); }, whole);
}

int WidestByEstimate(size_t count, const std::function<int(size_t)>& estimate,
                     const std::function<int(size_t)>& measure, size_t whole) {
    std::vector<std::pair<int, size_t>> estimates;  // estimate, index
    estimates.reserve(count);
    for (size_t i = 0; i < count; ++i) estimates.emplace_back(estimate(i), i);
    // The `whole` largest estimates first, then the largest of the rest.
    size_t measured = std::min(whole, estimates.size());
    auto larger = [](const std::pair<int, size_t>& a, const std::pair<int, size_t>& b) { return a.first > b.first; };
    int widest = 0;
    if (measured < estimates.size()) {
        // Moves the largest estimates to the front, unsorted, and puts the largest of the rest at
        // `measured`. With 50, 90, 70 and `whole` 1, only 90 is measured and 70 is the floor:
        // should 90 measure 65, the result is 70. When every text gets measured there is no such
        // element, hence the test above.
        std::nth_element(estimates.begin(), estimates.begin() + static_cast<long>(measured), estimates.end(), larger);
        widest = estimates[measured].first;
    }
    for (size_t k = 0; k < measured; ++k) widest = std::max(widest, measure(estimates[k].second));
    return widest;
}

int EstimatedWidth(const std::wstring& text, const std::function<int(const std::wstring&)>& measure,
                   std::unordered_map<wchar_t, int>& advances) {
    int sum = 0;
    for (wchar_t c : text) {
        auto found = advances.find(c);
        if (found == advances.end()) found = advances.emplace(c, measure(std::wstring(1, c))).first;
        sum += found->second;
    }
    return sum;
}
