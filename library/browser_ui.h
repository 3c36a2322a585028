// The library browser's window side: the four filter panes and the file
// list, filled from the library's index (library/filter.h) and narrowed by
// the panes. The main window owns one and hands it its controls.
#pragma once

#include "library/filter.h"

#include <wx/string.h>

#include <functional>
#include <unordered_map>

class TrackListCtrl;
class wxGauge;
class wxListBox;
class wxWindow;
struct _Itdb_Track;
typedef struct _Itdb_Track Itdb_Track;
struct _Itdb_iTunesDB;
typedef struct _Itdb_iTunesDB Itdb_iTunesDB;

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

class LibraryBrowser {
public:
    // `panes` in the order of Pane; `master` shows the library's name.
    LibraryBrowser(wxListBox* const (&panes)[PANE_COUNT], TrackListCtrl* list, wxGauge* gauge,
                   std::function<void(const wxString&)> master);

    BrowserState& State() { return m_state; }
    wxListBox* Pane(int pane) const { return m_panes[pane]; }
    // The pane of a list box, or -1.
    int PaneOf(const wxListBox* box) const;

    // Empties the four panes.
    void ClearPanes();
    // Fills the panes and the list from `db`, the first entry of each pane
    // chosen; `pass` runs between the steps of a large rebuild.
    void Rebuild(Itdb_iTunesDB* db, const std::function<void()>& pass);
    // Adds `text` to `box` unless it holds it; its index.
    int UniqueAdd(wxListBox* box, const wxString& text);
    // The rows of `db` that the panes' choices let through.
    void Filter(Itdb_iTunesDB* db);
    // The list's columns as the settings choose them, sort directions reset.
    void InitColumns();
    // A click on the header of the list's column `column`: that column's
    // sort, in the other direction than last time.
    void SortByColumn(int column);

private:
    wxListBox* m_panes[PANE_COUNT];
    TrackListCtrl* m_list;
    wxGauge* m_gauge;
    std::function<void(const wxString&)> m_master;
    BrowserState m_state;
};

// Lays a top-level window out now rather than at the toolkit's next frame:
// a repaint asked for before that frame would paint the window twice, once
// before and once after.
void LayOutNow(wxWindow* toplevel);
