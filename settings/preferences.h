// What the preferences dialog edits and what its OK button has to re-apply.
// No window code: the dialog and the main window use these tables and tests.
#pragma once

#include "settings/uisetting.h"

// The nineteen checkboxes of the dialog, ids 6099..6117 in a row.
constexpr int ID_PREF_FIRST = 6099;
constexpr int ID_PREF_LAST = 6117;
constexpr int PREF_CHECKBOX_COUNT = ID_PREF_LAST - ID_PREF_FIRST + 1;

// The layout of the copies (a choice of three) and the destination folder,
// on the Advanced page in place of the record's one-folder checkbox (6117),
// whose word the layout sets.
constexpr int ID_PREF_LAYOUT = 6118;
constexpr int ID_PREF_DESTINATION = 6119;

// Record word shown by the checkbox with this id, or -1 for any other id.
// The Artist and Album column boxes sit in list order (Artist first) while
// their words sit in record order (Album first): the table, not the
// position, maps them.
int PrefWordOfId(int id);

// What the main window re-applies after OK, compared word by word between
// the dialog's working copy and the record in force.
struct PrefChange {
    bool columns;  // a column word (5..15) differs; 4 is never compared
    bool filters;  // a filter-pane word (0..3) differs
};
PrefChange ComparePreferences(const UI_SETTING& edited, const UI_SETTING& current);
