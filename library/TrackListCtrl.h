// The file list: a virtual report list over a row model, so that 40,000 rows
// are added, sorted and selected without one native item per row. Each row
// carries its track pointer; odd rows (by index at insertion) are shaded.
// Cell texts are made from the track when a row is drawn. The rows come
// sorted (the browser keeps the sort); the sorted column's header shows the
// direction.
#pragma once

#include "library/tracks.h"

#include <wx/listctrl.h>

#include <functional>
#include <unordered_set>
#include <vector>

// The background of the shaded rows (those whose index was odd when they
// were added) in a light theme; the list works it out from its own colours
// (ShadedRowColour), which gives this on white with dark text.
extern const wxColour clrDisable;

class TrackListCtrl : public wxListCtrl {
public:
    TrackListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size);

    typedef TrackRow Row;

    // Appends a row at the end and returns its index. The control learns of
    // new rows, and their selected state, at the next SyncRowCount.
    long AppendRow(Itdb_Track* track, bool selected = false);
    // Replaces every row, each selected where its mark (one per row) is 1.
    void SetRows(std::vector<Row> rows, const std::vector<char>& marks);
    // Removes every row.
    void ClearRows();
    // ClearRows, and the room the rows took goes too: the next library may
    // be far smaller than the last.
    void ReleaseRows();
    // A row's track, or null outside the rows: the row's item data, which
    // the control itself does not keep.
    Itdb_Track* TrackAt(long row) const;
    const std::vector<Row>& Rows() const { return m_rows; }

    // Tells the control the row count changed and selects the rows appended
    // as selected; call after a batch of appends.
    void SyncRowCount();

    // The sort key shown at each column position, set when the columns are
    // made. Positions without an entry follow the settings. New columns
    // forget a sort by any but Title, as the sort directions of the others
    // are reset with them (ResetSortDirections).
    void SetColumnKeys(const std::vector<int>& keys);
    int ColumnKey(long column) const;

    // Column widths. A column is drawn at its own width: the one the user
    // gave it by dragging its edge, else the table's, widened where its
    // title with the sort arrow (or, for Rating, five stars) needs more.
    // What the list's width leaves over goes to the columns that stretch
    // (Title, Artist, Album) and have no width of the user's. The user's
    // widths by sort key, 0 where there is none:
    const std::vector<int>& UserWidths() const { return m_userWidths; }
    void SetUserWidths(const std::vector<int>& widths);

    // The sort key the rows are sorted by, or -1, and its arrow on the
    // header, in the direction g_ColSortFlags gives.
    int SortKey() const { return m_sortKey; }
    void ShowSort(int key);

    // One mark per row, 1 where the row is selected.
    const std::vector<char>& SelectionMarks();
    // The selected rows in order.
    std::vector<long> SelectedRows();
    // Selects exactly the marked rows.
    void ApplySelection(const std::vector<char>& marks);
    void SelectAllRows(bool selected);
    // `listener` runs once the events running now are done, after the
    // selection may have changed: by the program or by the user's click or
    // key. Several changes meanwhile make one call.
    void OnSelectionChange(std::function<void()> listener) { m_selectionListener = std::move(listener); }

    // The tracks whose files are in the backup already: their rows are
    // drawn in the theme's grey text.
    void MarkInBackup(std::unordered_set<const Itdb_Track*> tracks);
    // Greys these too, keeping those greyed before.
    void AddInBackup(const std::vector<const Itdb_Track*>& tracks);
    bool InBackup(const Itdb_Track* track) const { return m_inBackup.count(track) > 0; }

protected:
    wxString OnGetItemText(long item, long column) const override;
    wxItemAttr* OnGetItemAttr(long item) const override;

private:
    std::vector<Row> m_rows;
    std::vector<int> m_columnKeys;
    std::vector<int> m_userWidths;
    int m_sortKey = -1;

    void FitColumns();
    int OwnWidth(int key) const;
    void ShowSortArrow();
    void OnSize(wxSizeEvent& event);
    void OnColumnDragged(wxListEvent& event);
    std::vector<char> m_appendedSelected;  // rows appended since the last sync
    size_t m_synced = 0;

    // The selection as last set here, so that it need not be read back: the
    // control answers "is row i selected" by a linear search of its
    // selection, which makes reading every row quadratic. Any click or key
    // in the list may change it, and then it is read back once.
    void ForgetSelection(wxEvent& event);
    void SetKnownSelection(std::vector<char> marks);
    std::vector<char> m_selected;
    size_t m_selectedCount = 0;
    bool m_selectionKnown = true;
    mutable wxItemAttr m_shadedAttr;
    mutable wxItemAttr m_backedUpAttr;
    std::unordered_set<const Itdb_Track*> m_inBackup;

    // Set while rows are selected one at a time: the control then builds
    // each changed row's texts for a selection event that nothing here
    // reads, which costs more than the change itself.
    bool m_settingStates = false;
    void SetRowSelected(long row, bool selected);

    void SelectionMayChange();
    std::function<void()> m_selectionListener;
    bool m_selectionCallPending = false;
};
