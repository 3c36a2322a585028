// The library browser's window side: the four filter panes and the file
// list, filled from the library's index (library/filter.h) and narrowed by
// the panes. The main window owns one and hands it its controls.
#pragma once

#include "library/filter.h"
#include "library/listing.h"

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
    // The rows the panes let through; the list shows those the search does.
    ListRows rows;
    // What a pane holds after entry 0 as numbers of its texts
    // (LibraryIndex::PaneText), once a pane choice filled it; its mirror in
    // `panes` is then read again from the box when needed.
    std::vector<int> ids[PANE_COUNT];
    bool idsKnown[PANE_COUNT] = {};
    PaneEntries panes[PANE_COUNT];
    size_t shown[PANE_COUNT] = {};  // entries already in the list box
    bool batch = false;             // new entries wait for one Append per box
    // Drawn widths of single characters in the panes' font (named by
    // `advancesFont`), which size the panes' columns (WidestTextWidth).
    std::unordered_map<wchar_t, int> advances;
    wxString advancesFont;
    // Per pane and text number (-1 until needed): its estimate and its width
    // measured whole, in that font.
    std::vector<int> estimates[PANE_COUNT], measured[PANE_COUNT];
    // On GTK a right-click in the list sends two context-menu events, the
    // list's own and the toolkit's, one after the other while the click is
    // handled: the second is dropped until the event loop runs again.
    bool popupJustClosed = false;
};

class LibraryBrowser {
public:
    // `panes` in the order of Pane; `master` shows the library's name.
    LibraryBrowser(wxListBox* const (&panes)[PANE_COUNT], TrackListCtrl* list, wxGauge* gauge,
                   std::function<void(const wxString&)> master);

    BrowserState& State() { return m_state; }
    wxListBox* Pane(int pane) const { return m_panes[pane]; }
    // The pane of a list box, or -1.
    int PaneOf(const wxListBox* box) const;

    // Empties the four panes; `pass`, when given, runs after each pane and
    // its entries (an album pane of 16,000 takes tens of milliseconds).
    void ClearPanes(const std::function<void()>& pass = nullptr);
    // Fills the panes and the list from `db`, the first entry of each pane
    // chosen; `pass` runs between the steps of a large rebuild.
    void Rebuild(Itdb_iTunesDB* db, const std::function<void()>& pass);
    // Adds `text` to `box` unless it holds it; its index.
    int UniqueAdd(wxListBox* box, const wxString& text);
    // After a choice in pane `chosen` (PANE_PLAYLIST after the settings
    // changed): the panes after it offer what the panes before them let
    // through, and the list shows the rows of `db` that all of them and the
    // search let through, in the current sort.
    void Filter(Itdb_iTunesDB* db, int chosen = PANE_PLAYLIST);
    // The search field's text: the list shows the rows the panes let through
    // that match it.
    void Search(const wxString& text);
    // Empties the list; the rows' tracks are about to go.
    void ReleaseRows();
    // The list's columns as the settings choose them, sort directions reset.
    void InitColumns();
    // A click on the header of the list's column `column`: that column's
    // sort, in the other direction than last time. Later rows keep it.
    void SortByColumn(int column);
    // Sorts by `key` in the direction given, as the header clicks that lead
    // there would (a sort kept from the last run); later rows follow it.
    void SortBy(int key, bool ascending);
    // What the status line says of the selection: "412 of 40,000 tracks
    // selected, 2.3 GB".
    wxString SelectionSummary();

private:
    // The list shows the rows as they are now.
    void ShowRows();
    // Sorts the rows by `key` in its direction, the arrow with them.
    void Sort(int key);
    // Puts `texts` (after entry 0) into a pane unless it holds them already.
    void Refill(int pane, const std::vector<int>& texts);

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
