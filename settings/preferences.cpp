#include "settings/preferences.h"

namespace {

// Indexed by id - ID_PREF_FIRST.
constexpr int kWordOfId[PREF_CHECKBOX_COUNT] = {
    0,  1,  2,  3,                                  // filter panes
    5,  7,  6,  8,  9,  10, 11, 12, 13, 14, 15,     // columns: Size, Artist, Album, ...
    16, 17, 18, 19,                                 // copy and start-up options
};

bool AnyDiffers(const UI_SETTING& a, const UI_SETTING& b, int first, int last) {
    for (int i = first; i <= last; ++i)
        if (ui_word(a, i) != ui_word(b, i)) return true;
    return false;
}

}  // namespace

int PrefWordOfId(int id) {
    if (id < ID_PREF_FIRST || id > ID_PREF_LAST) return -1;
    return kWordOfId[id - ID_PREF_FIRST];
}

PrefChange ComparePreferences(const UI_SETTING& edited, const UI_SETTING& current) {
    PrefChange change;
    change.columns = AnyDiffers(edited, current, 5, 15);
    change.filters = AnyDiffers(edited, current, 0, 3);
    return change;
}
