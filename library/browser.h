// File-list helpers shared by the main window's browser handlers.
#pragma once

#include "library/filter.h"

#include <wx/string.h>

#include <unordered_map>

class TrackListCtrl;
class wxMenu;
struct _Itdb_Track;
typedef struct _Itdb_Track Itdb_Track;

// The main window's browser state: the panes' entries mirrored with a hash
// (so UniqueAdd finds by lookup) and the lookup tables over the database.
struct BrowserState {
    LibraryIndex index;
    PaneEntries panes[PANE_COUNT];
    size_t shown[PANE_COUNT] = {};  // entries already in the list box
    bool batch = false;             // new entries wait for one Append per box
    // Drawn widths of single characters in the panes' font (named by
    // `advancesFont`), which size the panes' columns (WidestTextWidth).
    std::unordered_map<wchar_t, int> advances;
    wxString advancesFont;
    // On GTK a right-click in the list sends two context-menu events, the
    // list's own and the toolkit's, one after the other while the click is
    // handled: the second is dropped until the event loop runs again.
    bool popupJustClosed = false;
};

// Appends a row for a track with a title: the track as its item data,
// selected when auto_select_added is set, shaded when its index is odd. The
// cells come from the track whenever the row is drawn, so the converted
// texts the panes needed are not passed on. The control learns of the row
// at the list's next SyncRowCount.
long AddTrackRow(TrackListCtrl* list, Itdb_Track* track);

// Fills the file list's popup menu: Select All, Unselect All, Inverse
// Selection, a separator and Close Menu.
void FillPopupMenu(wxMenu& menu);
