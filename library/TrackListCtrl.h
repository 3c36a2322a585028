// The file list: a virtual report list over a row model, so that 40,000 rows
// are added, sorted and selected without one native item per row. Each row
// carries its track pointer; odd rows (by index at insertion) are shaded.
// Cell texts are made from the track when a row is drawn.
#pragma once

#include "library/tracks.h"

#include <wx/listctrl.h>

#include <vector>

class TrackListCtrl : public wxListCtrl {
public:
    TrackListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size);

    typedef TrackRow Row;

    // Appends a row at the end and returns its index. The control learns of
    // new rows, and their selected state, at the next SyncRowCount.
    long AppendRow(Itdb_Track* track, bool selected = false);
    // Removes every row.
    void ClearRows();
    Itdb_Track* TrackAt(long row) const;
    // A row's item data: its track pointer (the control keeps none itself).
    wxUIntPtr GetItemData(long item) const { return reinterpret_cast<wxUIntPtr>(TrackAt(item)); }
    const std::vector<Row>& Rows() const { return m_rows; }
    std::vector<Row>& MutableRows() { return m_rows; }

    // Tells the control the row count changed and selects the rows appended
    // as selected; call after a batch of appends.
    void SyncRowCount();

    // The sort key shown at each column position, set when the columns are
    // made. Positions without an entry follow the settings.
    void SetColumnKeys(const std::vector<int>& keys) { m_columnKeys = keys; }
    int ColumnKey(long column) const;

    // One mark per row, 1 where the row is selected.
    std::vector<char> SelectionMarks() const;
    // Selects exactly the marked rows.
    void ApplySelection(const std::vector<char>& marks);
    void SelectAllRows(bool selected);
    // Sorts the rows by a sort key in its current direction; selected rows
    // stay selected and shaded rows stay shaded.
    void SortRows(int key);

protected:
    wxString OnGetItemText(long item, long column) const override;
    wxItemAttr* OnGetItemAttr(long item) const override;

private:
    std::vector<Row> m_rows;
    std::vector<int> m_columnKeys;
    std::vector<char> m_appendedSelected;  // rows appended since the last sync
    size_t m_synced = 0;
    mutable wxItemAttr m_shadedAttr;
};
