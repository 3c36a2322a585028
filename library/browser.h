// File-list helpers shared by the main window's browser handlers.
#pragma once

#include <wx/listctrl.h>
#include <wx/string.h>

class TrackListCtrl;
class wxMenu;
struct _Itdb_Track;
typedef struct _Itdb_Track Itdb_Track;

// Appends a row for a track with a title: the track as its item data,
// selected when auto_select_added is set, shaded when its index is odd. The
// cells come from the track whenever the row is drawn, so the converted
// texts the panes needed are not passed on. The control learns of the row
// at the list's next SyncRowCount.
long AddTrackRow(TrackListCtrl* list, Itdb_Track* track);

// Sets the text of one cell. A virtual list draws its cells from its rows,
// so there it repaints the row instead.
void SetItemText(wxListCtrl* list, long row, long column, wxString text);

// Fills the file list's popup menu: Select All, Unselect All, Inverse
// Selection, a separator and Close Menu.
void FillPopupMenu(wxMenu& menu);
